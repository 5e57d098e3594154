#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# selfplay-tool export against FFmpeg on the same exact frames: size a
# minute, PSNR Y/U/V and SSIM Y against the lossless PNG export (FFmpeg's psnr
# and ssim filters, both sides turned into BT.709 video-range 4:4:4), wall
# and CPU time, on two contents: the benchmark's synthetic desktop (its first
# minute, bench/Content.h) and real screen content (a text page scrolled, a
# coloured terminal, a grid of 1-pixel coloured lines; bench/export/Screens.cpp,
# packed by selfplay-tool pack). Every encoder runs pinned to the same two
# cores. Ours write 10 pictures/s here, one per recorded frame, so that every
# picture is compared with its PNG; the size at the default 25 pictures/s is
# given beside.
#   bench/export/run.sh [--build DIR] [--cores A,B] [--work DIR] [--runs N] [--only bench|real] [--no-peers]
# Needs Debian's ffmpeg (apt-get install ffmpeg).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build cores=0,1 work= runs=1 only= peers=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --no-peers) peers=; shift ;;
    *) echo "usage: $0 [--build DIR] [--cores A,B] [--work DIR] [--runs N] [--only bench|real] [--no-peers]" >&2; exit 2 ;;
  esac
done
tool=$PWD/$build/tools/selfplay-tool screens=$PWD/$build/bench/selfplay-bench-screens
for t in ffmpeg "$tool" "$screens"; do command -v "$t" > /dev/null || { echo "bench/export needs $t" >&2; exit 1; }; done
[ -n "$work" ] || work=$(mktemp -d)
mkdir -p "$work"
cd "$work"
export QT_QPA_PLATFORM=offscreen

if [ ! -f bench.selfplay ]; then "$screens" --desktop bench.selfplay --seconds 60; fi
if [ ! -f real.selfplay ]; then
  cat "$OLDPWD"/src/export/*.cpp "$OLDPWD"/src/engine/*.cpp > text.txt
  "$screens" screens --seconds 30 --fps 10 --text text.txt
  "$tool" pack --section screens --interval 100 -y -o real.selfplay
fi

# metric VIDEO CONTENT: "psnrY psnrU psnrV ssimY"
metric() {
  ffmpeg -nostdin -hide_banner -i "$1" -framerate 10 -i "png-$2/%06d.png" -lavfi \
    "[0:v]format=yuv444p,split[d1][d2];[1:v]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv444p,split[r1][r2];[d1][r1]psnr;[d2][r2]ssim" \
    -f null - 2>&1 | awk '/PSNR y:/ {for(i=1;i<=NF;i++){if($i~/^y:/)y=substr($i,3);if($i~/^u:/)u=substr($i,3);if($i~/^v:/)v=substr($i,3)}}
      /SSIM Y:/ {for(i=1;i<=NF;i++) if($i~/^Y:/) s=substr($i,3)} END {print y, u, v, s}'
}
# timed NAME CONTENT command...: the median wall time of $runs runs, with its CPU time.
timed() {
  local n=$1 c=$2; shift 2
  for r in $(seq "$runs"); do
    /usr/bin/time -f "%e %U %S" -o "time.$n.$c.$r" taskset -c "$cores" "$@" > /dev/null 2>&1
  done
  cat time."$n".$c.* | sort -n | awk -v m=$(( (runs + 1) / 2 )) 'NR == m {printf "%.2f %.2f", $1, $2 + $3}'
}
row() { # NAME CONTENT FILE WALL_CPU SECONDS
  local size; size=$(stat -c %s "$3")
  printf '%-26s %-6s %8.2f %s %s\n' "$1" "$2" "$(awk -v s="$size" -v d="$5" 'BEGIN {print s / d * 60 / 1e6}')" "$4" "$(metric "$3" "$2")"
}

printf '%-26s %-6s %8s %s\n' what content "MB/min" "wall_s cpu_s psnrY psnrU psnrV ssimY"
for c in bench real; do
  [ -z "$only" ] || [ "$only" = "$c" ] || continue
  secs=$([ "$c" = bench ] && echo 60 || echo 30)
  rm -rf "png-$c"
  t=$(timed png "$c" "$tool" export "$c.selfplay" --no-cursor -y -o "png-$c/%06d.png")
  echo "png-export                 $c      -        $t"
  ours() { local n=$1; shift; local t; t=$(timed "$n" "$c" "$tool" export "$c.selfplay" --no-cursor --fps 10 -y -o "$n.$c.mp4" "$@"); row "$n" "$c" "$n.$c.mp4" "$t" "$secs"; }
  ours good
  ours fast --quality fast
  ours small --quality small
  ours chroma444 --chroma 444
  ours lossless --lossless
  ours av1 -c av1
  for q in good fast small; do
    taskset -c "$cores" "$tool" export "$c.selfplay" --no-cursor --quality $q -y -o "$q.$c.25.mp4" > /dev/null 2>&1
    printf '%-26s %-6s %8.2f (at 25 pictures/s)\n' "$q" "$c" "$(awk -v s="$(stat -c %s "$q.$c.25.mp4")" -v d="$secs" 'BEGIN {print s / d * 60 / 1e6}')"
  done
  peer() { local n=$1; shift; local t
    t=$(timed "$n" "$c" ffmpeg -nostdin -y -framerate 10 -i "png-$c/%06d.png" \
      -vf scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int "$@" \
      -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "$n.$c.mp4")
    row "$n" "$c" "$n.$c.mp4" "$t" "$secs"; }
  [ -n "$peers" ] || continue
  peer x264-medium-crf18-420 -c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p
  peer x264-medium-crf18-444 -c:v libx264 -preset medium -crf 18 -pix_fmt yuv444p
  peer x264-veryslow-crf23-420 -c:v libx264 -preset veryslow -crf 23 -pix_fmt yuv420p
  peer x264-veryslow-crf23-444 -c:v libx264 -preset veryslow -crf 23 -pix_fmt yuv444p
  peer x264-lossless-444 -c:v libx264 -preset medium -qp 0 -pix_fmt yuv444p
  peer svtav1-scm -c:v libsvtav1 -preset 8 -crf 30 -svtav1-params scm=1 -pix_fmt yuv420p
done
