#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How far the player's sound lies from its pictures, heard through a sound
# server of its own: a user-mode PulseAudio with a null sink (started and
# ended here, no system service), its monitor recorded with the time of every
# burst, the player's frame ticks logged by the player. See bench/README.md.
#   bench/av/run.sh [--seconds S] [--sections N] [--pause AT,FOR] [--switch AT] [--speed P] [--build DIR]
#                   [--logs DIR]
# --logs keeps the player's log (frame ticks, sound offsets and rates, the wave
# device's callbacks), the sound server's debug log (underruns) and the
# burst times there.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=300 sections=2 pause=100,5 switch= speed=100 build=build-bench logs=
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --sections) sections=$2; shift 2 ;;
    --pause) pause=$2; shift 2 ;;
    --switch) switch=$2; shift 2 ;;
    --speed) speed=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --logs) logs=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--sections N] [--pause AT,FOR] [--switch AT] [--speed P] [--build DIR] [--logs DIR]" >&2
       exit 2 ;;
  esac
done

if ! command -v pulseaudio > /dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y --no-install-recommends pulseaudio > /dev/null
  else
    echo "bench/av needs Debian's pulseaudio package" >&2; exit 1
  fi
fi
if [ ! -x "$build/bench/selfplay-bench-av" ] || [ ! -x "$build/src/selfplay" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  ninja -C "$build" selfplay selfplay-bench-av > /dev/null
fi
bench="$build/bench/selfplay-bench-av"
player="$build/src/selfplay"

work=$(mktemp -d)
server_pid=
listen_pid=
keepalive_pid=
cleanup() {
  [ -n "$listen_pid" ] && kill "$listen_pid" 2> /dev/null || true
  [ -n "$keepalive_pid" ] && kill "$keepalive_pid" 2> /dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pulse" "$work/home"
cat > "$work/default.pa" << 'PA'
load-module module-null-sink sink_name=avbench rate=44100
load-module module-native-protocol-unix auth-anonymous=1
set-default-sink avbench
PA
export PULSE_RUNTIME_PATH="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" HOME="$work/home"
# With --logs the server's debug log (its underruns) is kept too, its times
# counted from the server's start, which is noted on CLOCK_MONOTONIC.
python3 -c 'import time; print("server started at %.3f" % (time.monotonic() * 1000))' > "$work/server-start.txt" 2> /dev/null || true
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit -F "$work/default.pa" \
  --log-target=file:"$work/pulseaudio.log" ${logs:+--log-level=debug --log-time=1} &
server_pid=$!
for _ in $(seq 50); do [ -S "$work/pulse/native" ] && break; sleep 0.1; done
export PULSE_SERVER="unix:$work/pulse/native"
# A stream of silence keeps the null sink rendering in real time from before
# the player connects to after it has gone: a sink with no stream renders
# nothing, and the first stream's samples then reach the monitor in a burst,
# timed hundreds of milliseconds early (it was section 0's "early" first bursts).
if [ "${AVBENCH_NO_KEEPALIVE:-}" != 1 ]; then
  pacat --playback --raw --format=s16le --rate=44100 --channels=1 --latency-msec=20 < /dev/zero &
  keepalive_pid=$!
fi

"$bench" write "$work/av.rec" "$seconds" "$sections"
"$bench" listen avbench.monitor "$work/onsets.txt" &
listen_pid=$!
sleep 1
echo "playing $sections sections of $seconds s at $speed %, paused at $pause (s, for s)${switch:+, next section at $switch s} ..." >&2
QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=pulseaudio SELFPLAY_BENCH_AV=1 SELFPLAY_BENCH_AV_PAUSE="$pause" \
  SELFPLAY_BENCH_AV_SWITCH="$switch" SELFPLAY_BENCH_AV_SPEED="$speed" \
  timeout $((seconds * sections + 120)) "$player" "$work/av.rec" 2> "$work/frames.txt" || true
sleep 1
kill "$listen_pid"; wait "$listen_pid" || true; listen_pid=
if [ -n "$logs" ]; then mkdir -p "$logs" && cp "$work/frames.txt" "$work/onsets.txt" "$work/pulseaudio.log" "$work/server-start.txt" "$logs/"; fi
"$bench" report "$work/frames.txt" "$work/onsets.txt"
