#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# selfplay-record against FFmpeg's screen grab (x11grab) on the same scripted
# session of a 1920 x 1080 Xvfb: the screen still, an xterm typing, then a
# terminal scrolling without pause while a window moves. Each recorder records
# the whole session once, in turn, at the same frame rate: selfplay-record
# (no sound), ffmpeg into ZMBV (rgb565le, the pictures' depth in a recording)
# and ffmpeg into lossless H.264 (libx264 -qp 0, yuv444p, preset ultrafast).
# Per phase: the recorder's CPU (user + system from /proc/PID/stat) and the X
# server's, as a share of one core, and the file's size at the phase's end (the
# files are written as they record); at the end the file size and the frames
# late (selfplay-record's count; ffmpeg's dup + drop). --before DIR records
# the same session once more with DIR's selfplay-record (an older build), as
# the column "before".
#   bench/record/run.sh [--phase SECONDS] [--fps N] [--build DIR] [--before DIR] [--keep DIR] [--only NAME,...]
# Needs Xvfb, xterm, xdotool and Debian's ffmpeg (apt-get install ffmpeg).
set -euo pipefail
cd "$(dirname "$0")/../.."
phase=60 fps=10 build=build before= keep= only=
while [ $# -gt 0 ]; do
  case "$1" in
    --phase) phase=$2; shift 2 ;;
    --fps) fps=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: $0 [--phase SECONDS] [--fps N] [--build DIR] [--before DIR] [--keep DIR] [--only NAME,...]" >&2; exit 2 ;;
  esac
done
recorder=$build/tools/record/selfplay-record
older=${before:+$before/tools/record/selfplay-record}
for tool in Xvfb xterm xdotool ffmpeg "$recorder" $older; do
  command -v "$tool" > /dev/null || { echo "bench/record needs $tool" >&2; exit 1; }
done
ffmpeg -hide_banner -devices 2>/dev/null | grep -q x11grab || { echo "this ffmpeg has no x11grab" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$keep" ]; then mkdir -p "$keep" && cp "$work"/out.* "$work"/*.log "$keep"/ 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)

# CPU ticks (user + system) of a process so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The size of a recorder's output so far.
written() { stat -c %s "$work"/out."$1"* 2>/dev/null | head -1 || echo 0; }

# Text to type and to scroll: this project's sources.
cat src/record/*.cpp src/authoring/*.cpp > "$work/scroll.txt"
typed="The recorder writes only the rectangles that changed since the frame before. "

# One session on a fresh X server, recorded by "$@" (a command line whose
# process is the recorder); prints "phase recorderCpu serverCpu" lines.
session() {
  local name=$1; shift
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3> "$work/display" 2> /dev/null &
  local xpid=$!
  pids+=("$xpid")
  while [ ! -s "$work/display" ]; do sleep 0.1; done
  export DISPLAY=:$(cat "$work/display")
  : > "$work/display"
  # A typing terminal at the left, a scrolling one at the right (it waits for
  # the go file), both with the same fonts and size.
  rm -f "$work/go"
  xterm -geometry 100x40+40+60 -title typing 2> /dev/null &
  local typer=$!
  xterm -geometry 110x60+900+40 -title scrolling -e bash -c \
    "while [ ! -e '$work/go' ]; do sleep 0.1; done; while :; do while IFS= read -r l; do printf '%s\n' \"\$l\"; sleep 0.02; done < '$work/scroll.txt'; done" 2> /dev/null &
  local scroller=$!
  pids+=("$typer" "$scroller")
  sleep 2
  xdotool mousemove 400 400
  sleep 1
  local args=()
  for a in "$@"; do args+=("${a//@DISPLAY@/$DISPLAY}"); done
  "${args[@]}" > "$work/$name.log" 2>&1 &
  local rec=$!
  pids+=("$rec")
  sleep 3 # started and taking frames
  local r0 s0 r1 s1
  # Still: nothing moves.
  r0=$(ticks "$rec"); s0=$(ticks "$xpid")
  sleep "$phase"
  r1=$(ticks "$rec"); s1=$(ticks "$xpid")
  echo "still $(( (r1 - r0) )) $(( (s1 - s0) )) $(written "$name")"
  # Typing into the terminal under the pointer.
  r0=$r1; s0=$s1
  local end=$((SECONDS + phase))
  while [ $SECONDS -lt $end ]; do xdotool type --delay 60 "$typed"; done
  r1=$(ticks "$rec"); s1=$(ticks "$xpid")
  echo "typing $(( (r1 - r0) )) $(( (s1 - s0) )) $(written "$name")"
  # Scrolling without pause while the typing terminal moves about.
  r0=$r1; s0=$s1
  touch "$work/go"
  local wid
  wid=$(xdotool search --name '^typing$' | head -1)
  end=$((SECONDS + phase))
  local step=0
  while [ $SECONDS -lt $end ]; do
    xdotool windowmove "$wid" $((40 + (step % 40) * 10)) $((60 + (step % 20) * 10))
    step=$((step + 1))
    sleep 0.1
  done
  r1=$(ticks "$rec"); s1=$(ticks "$xpid")
  echo "scrolling $(( (r1 - r0) )) $(( (s1 - s0) )) $(written "$name")"
  # SIGTERM: a background job of a script has SIGINT ignored.
  kill -TERM "$rec"
  wait "$rec" || true
  kill "$typer" "$scroller" "$xpid" 2>/dev/null || true
  wait "$typer" "$scroller" "$xpid" 2>/dev/null || true
}

declare -A cpu at
run() {
  local name=$1; shift
  if [ -n "$only" ] && [[ ",$only," != *",$name,"* ]]; then return; fi
  echo "recording with $name ..." >&2
  session "$name" "$@" > "$work/$name.cpu"
  while read -r what rec server bytes; do
    at[$name.$what]=$bytes
    cpu[$name.$what]=$(awk -v t="$rec" -v s="$server" -v hz="$hz" -v p="$phase" \
      'BEGIN { printf "%.1f %.1f", 100 * t / hz / p, 100 * s / hz / p }')
  done < "$work/$name.cpu"
}

run selfplay "$recorder" -o "$work/out.selfplay" -y --no-sound --fps "$fps"
recorders=(selfplay)
if [ -n "$before" ]; then
  run before "$older" -o "$work/out.before" -y --no-sound --fps "$fps"
  recorders+=(before)
fi
recorders+=(zmbv h264)
run zmbv ffmpeg -nostdin -hide_banner -y -f x11grab -framerate "$fps" -video_size 1920x1080 -i @DISPLAY@ \
  -c:v zmbv -pix_fmt rgb565le "$work/out.zmbv.avi"
run h264 ffmpeg -nostdin -hide_banner -y -f x11grab -framerate "$fps" -video_size 1920x1080 -i @DISPLAY@ \
  -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv444p "$work/out.h264.mkv"

size() { if [ -f "$1" ]; then stat -c %s "$1"; else echo -; fi; }
out() { case $1 in zmbv) echo "$work/out.zmbv.avi" ;; h264) echo "$work/out.h264.mkv" ;; *) echo "$work/out.$1" ;; esac; }
declare -A late frames
for r in selfplay before; do
  late[$r]=$(grep -so '([0-9]* late)' "$work/$r.log" | tr -dc 0-9 || true)
  frames[$r]=$(grep -so '[0-9]* frames (' "$work/$r.log" | tr -dc 0-9 || true)
done
ffstats() { # frames of ffmpeg's last progress line
  [ -f "$work/$1.log" ] || { echo -; return; }
  tr '\r' '\n' < "$work/$1.log" | grep 'frame=' | tail -1 |
    sed -E 's/.*frame= *([0-9]+).*/\1/;t;s/.*/?/' | head -1
}
ffdupdrop() {
  [ -f "$work/$1.log" ] || { echo -; return; }
  local line
  line=$(tr '\r' '\n' < "$work/$1.log" | grep 'frame=' | tail -1)
  local dup drop
  dup=$(sed -nE 's/.*dup=([0-9]+).*/\1/p' <<<"$line"); drop=$(sed -nE 's/.*drop=([0-9]+).*/\1/p' <<<"$line")
  echo $(( ${dup:-0} + ${drop:-0} ))
}
declare -A title=([selfplay]=selfplay [before]=before [zmbv]="ffmpeg ZMBV" [h264]="ffmpeg H.264")
row() { # label, then a value a recorder
  printf '%-30s' "$1"; shift
  for v in "$@"; do printf ' %12s' "$v"; done; echo
}
echo
echo "phase: $phase s each (still, typing, scrolling with a window moving), $fps frames/s, 1920x1080, nproc $(nproc)"
heads=(); for r in "${recorders[@]}"; do heads+=("${title[$r]}"); done
row "" "${heads[@]}"
for what in still typing scrolling; do
  v=(); for r in "${recorders[@]}"; do v+=("$(cut -d' ' -f1 <<<"${cpu[$r.$what]:--}")"); done
  row "recorder CPU, $what (%)" "${v[@]}"
  v=(); for r in "${recorders[@]}"; do v+=("$(cut -d' ' -f2 <<<"${cpu[$r.$what]:--}")"); done
  row "X server CPU, $what (%)" "${v[@]}"
done
v=(); for r in "${recorders[@]}"; do v+=("${at[$r.typing]:--}"); done
row "written, still + typing (B)" "${v[@]}"
v=(); for r in "${recorders[@]}"; do
  if [ -n "${at[$r.typing]:-}" ] && [ -n "${at[$r.scrolling]:-}" ]; then v+=("$(( at[$r.scrolling] - at[$r.typing] ))"); else v+=(-); fi
done
row "written, scrolling (B)" "${v[@]}"
v=(); for r in "${recorders[@]}"; do v+=("$(size "$(out "$r")")"); done
row "file size (bytes)" "${v[@]}"
v=(); for r in "${recorders[@]}"; do case $r in zmbv|h264) v+=("$(ffstats "$r")") ;; *) v+=("${frames[$r]:-?}") ;; esac; done
row "frames" "${v[@]}"
v=(); for r in "${recorders[@]}"; do case $r in zmbv|h264) v+=("$(ffdupdrop "$r")") ;; *) v+=("${late[$r]:-?}") ;; esac; done
row "frames late (ffmpeg: dup+drop)" "${v[@]}"
z=$(size "$work/out.zmbv.avi")
if [ "$z" != - ]; then
  for r in "${recorders[@]}"; do
    case $r in zmbv|h264) continue ;; esac
    a=$(size "$(out "$r")"); [ "$a" = - ] && continue
    awk -v n="$r" -v a="$a" -v z="$z" -v sa="$(( ${at[$r.scrolling]:-0} - ${at[$r.typing]:-0} ))" \
      -v sz="$(( ${at[zmbv.scrolling]:-0} - ${at[zmbv.typing]:-0} ))" \
      'BEGIN { printf "%s: %.3f x ZMBV whole, %.3f x ZMBV scrolling\n", n, a / z, (sz > 0 ? sa / sz : 0) }'
  done
fi
