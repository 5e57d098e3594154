#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The processor figure of playing 1080p at 10 frames/s like for like: the
# desktop player in a real window (Qt's xcb platform on an Xvfb display of
# 1920 × 1080) with its sound through a user-mode PulseAudio with a null sink
# (started and ended here, no system service, as bench/av/run.sh does), and
# the page in headless chromium with its sound going to the same server. The
# X server's and the sound server's processor time count with the player's,
# the sound server's with the page's. Runs `bench/web/run.mjs --only drawing`
# with these servers; its other options pass through (--runs, --before, …;
# --headed yes plays the page in a chromium window on the same X server,
# whose processor time then counts with the page's as well).
#   bench/web/real.sh [run.mjs options]
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v pulseaudio > /dev/null || ! command -v Xvfb > /dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y --no-install-recommends pulseaudio xvfb > /dev/null
  else
    echo "bench/web/real.sh needs Debian's pulseaudio and xvfb packages" >&2; exit 1
  fi
fi

work=$(mktemp -d)
pulse_pid=
x_pid=
cleanup() {
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2> /dev/null || true
  [ -n "$x_pid" ] && kill "$x_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The X server: a display number of its own choice, written to fd 3.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
x_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
exec 3>&-
display=":$(head -n1 "$work/display")"

mkdir -p "$work/pulse" "$work/home"
cat > "$work/default.pa" << 'PA'
load-module module-null-sink sink_name=realbench rate=44100
load-module module-native-protocol-unix auth-anonymous=1
set-default-sink realbench
PA
export PULSE_RUNTIME_PATH="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" HOME="$work/home"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit -F "$work/default.pa" \
  --log-target=file:"$work/pulseaudio.log" &
pulse_pid=$!
for _ in $(seq 50); do [ -S "$work/pulse/native" ] && break; sleep 0.1; done
export PULSE_SERVER="unix:$work/pulse/native"

echo "X server $display (pid $x_pid), PulseAudio null sink (pid $pulse_pid)" >&2
node bench/web/run.mjs --only drawing --av-seconds 0 --display "$display" --servers "$x_pid,$pulse_pid" "$@"
