#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets (clang-14, build-fuzz) and runs each for a
# bounded time on the seeds our writer makes. Any crash, hang, leak or
# allocation past the limit fails the script; the input that caused it is
# left in build-fuzz/findings/ (copy it to fuzz/regressions/ when fixed).
#   scripts/fuzz-short.sh [SECONDS_PER_TARGET] [TARGET...]   (default 30 s, all targets)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(container frames picture sound icon inflate structured verify)
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 2 ] || jobs=2

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DSELFPLAY_FUZZ=ON -DSELFPLAY_BENCH=OFF -DSELFPLAY_GUI=OFF
cmake --build "$build" -j "$jobs" --target fuzz-all

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/selfplay-fuzz-seeds" "$seeds"
mkdir -p "$build/findings" "$build/logs"

# Dictionary and longest input of each target.
settings() {
  case "$1" in
    container|frames|verify) echo "recording 65536" ;;
    picture) echo "picture 16384" ;;
    sound) echo "sound 65536" ;;
    icon) echo "icon 16384" ;;
    inflate) echo "picture 16384" ;;
    structured) echo "- 4096" ;; # fields, not bytes: no dictionary
    *) echo "unknown target $1" >&2; return 1 ;;
  esac
}

failed=()
for t in "${targets[@]}"; do
  read -r dict maxlen < <(settings "$t")
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  log="$build/logs/$t.log"
  echo "== fuzz_$t for ${seconds} s"
  dictionary=()
  [ "$dict" = "-" ] || dictionary=(-dict="fuzz/$dict.dict")
  # A bomb is a finding: more than 2 GiB in all (ASan's own share included)
  # or more than 512 MiB in one allocation, where the largest a valid file
  # justifies is a 2^24-pixel picture (64 MiB) and its decoding buffers.
  if "$build/fuzz/fuzz_$t" "$corpus" "$seeds/$t" \
      "${dictionary[@]}" -max_len="$maxlen" -max_total_time="$seconds" \
      -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$t-" >"$log" 2>&1; then
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+ +DONE" "$log" || true
  else
    echo "fuzz_$t found a fault:"
    grep -E -A30 "ERROR|runtime error|SUMMARY" "$log" | head -60
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/findings/)"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, no findings"
