#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's GNU Parallel line, run on this machine as its only worker
# (-S 2/: : two jobs, no ssh): every recording gives its video, each export
# being one self-contained command. A second run with --skip-existing writes
# nothing.
#   tests/export_parallel.sh SELFPLAY_TOOL SELFPLAY_MAKE_DEMO
set -euo pipefail
tool=$(realpath "$1") makeDemo=$(realpath "$2")
command -v parallel > /dev/null || { echo "GNU Parallel is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export QT_QPA_PLATFORM=offscreen HOME="$work"
"$makeDemo" demo.rec > /dev/null
for name in one two three; do cp demo.rec "$name.selfplay"; done
lessons=(one.selfplay two.selfplay three.selfplay)
# As in the README, with a short part of each so that the test stays quick.
parallel -S 2/: --transferfile {} --return {.}.mp4 --cleanup \
  "$tool" export {} -o {.}.mp4 --section 0 --to 20 --quality fast ::: "${lessons[@]}"
for name in one two three; do
  [ -s "$name.mp4" ] || { echo "no $name.mp4"; exit 1; }
  [ -s "$name.selfplay" ] || { echo "$name.selfplay is gone"; exit 1; }
done
ls -a | grep -q '^\.one\.mp4\.' && { echo "a hidden partial file is left"; exit 1; }
before=$(stat -c %Y.%s one.mp4 two.mp4 three.mp4)
sleep 1
parallel -S 2/: "$tool" export {} -o '{.}.mp4' --section 0 --to 20 --quality fast --skip-existing \
  ::: "${lessons[@]}" 2> rerun.log
grep -q "0 of 1 written, 1 skipped" rerun.log || { cat rerun.log; exit 1; }
[ "$before" = "$(stat -c %Y.%s one.mp4 two.mp4 three.mp4)" ] || { echo "a rerun rewrote a video"; exit 1; }
echo "ok: three videos, and a rerun that wrote nothing"
