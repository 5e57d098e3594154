#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The recorder's sound against its pictures: on an Xvfb and a PulseAudio of
# its own (a null sink; the recorder captures its monitor, as it would a
# microphone), bench/record/av.py turns the screen white or black at random
# moments 1.5-3.5 s apart, each the moment a 1 kHz burst it plays into the
# sink is heard. selfplay-record records a corner of the screen with sound
# at --fps; av.py then pairs each change of the pictures with its burst in
# the track: the offsets (positive: the sound late), their spread, the drift.
# Everything runs on two CPUs (taskset), and during the middle third of the
# run two busy loops keep both of them busy.
#   bench/record/av.sh [--seconds S] [--fps N] [--build DIR] [--keep DIR] [--cpus LIST]
# Needs Xvfb, ffmpeg, pulseaudio and pulseaudio-utils (pactl).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=600 fps=25 build=build keep= cpus=2,3
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --fps) fps=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--fps N] [--build DIR] [--keep DIR] [--cpus LIST]" >&2; exit 2 ;;
  esac
done
recorder=$build/tools/record/selfplay-record
tool=$build/tools/selfplay-tool
for t in Xvfb ffmpeg pulseaudio pactl taskset python3 "$recorder" "$tool"; do
  command -v "$t" > /dev/null || { echo "bench/record/av.sh needs $t" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$keep" ]; then mkdir -p "$keep" && cp "$work"/av.* "$work"/*.log "$keep"/ 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

taskset -c "$cpus" Xvfb -displayfd 3 -screen 0 320x240x24 -nolisten tcp 3> "$work/display" 2> /dev/null &
pids+=($!)
while [ ! -s "$work/display" ]; do sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
mkdir -p "$work/pulse"
export PULSE_RUNTIME_PATH=$work/pulse PULSE_STATE_PATH=$work/pulse PULSE_SERVER=unix:$work/pulse/native
taskset -c "$cpus" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit \
  -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
  -L "module-null-sink sink_name=bench rate=44100 channels=1" > "$work/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info > /dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink bench
pactl set-default-source bench.monitor

SDL_AUDIODRIVER=pulseaudio taskset -c "$cpus" "$recorder" --fps "$fps" --area 0,0,64,48 -o "$work/av.selfplay" > "$work/recorder.log" 2>&1 &
rec=$!
pids+=("$rec")
while [ ! -s "$work/av.selfplay" ]; do sleep 0.1; done
sleep 2
taskset -c "$cpus" python3 bench/record/av.py drive --seconds "$seconds" --log "$work/events.log" &
driver=$!
pids+=("$driver")
# The middle third with both CPUs busy.
sleep "$(( seconds / 3 ))"
busy=()
for _ in 1 2; do taskset -c "$cpus" sh -c 'while :; do :; done' & busy+=($!); pids+=($!); done
sleep "$(( seconds / 3 ))"
kill "${busy[@]}"
wait "$driver"
sleep 1
kill -TERM "$rec"
wait "$rec" || true
cat "$work/recorder.log"
python3 bench/record/av.py analyse --recording "$work/av.selfplay" --log "$work/events.log" --tool "$tool" \
  --interval "$(( (1000 + fps / 2) / fps ))" --minutes
