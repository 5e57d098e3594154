#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Peak memory, time and bytes written of every front end on the crafted
# files (tests/support/Crafted: written by
# `SELFPLAY_CRAFTED_DIR=FILES build/tests/test_gui_crafted --gtest_filter=CraftedWriter.*`),
# for one set of programs: the tool, the
# thumbnailer and the player (offscreen; a player that shows a message box
# waits in it and is stopped by the guard time).
#   bench/crafted.sh FILES_DIR BIN_DIR   (BIN_DIR holds selfplay-tool, selfplay-thumbnailer, selfplay)
# Each run is guarded: 10 s, 8 GiB of address space, 1 GiB a file written.
set -u
files=$1
bin=$2
guard_s=10
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-12s %-24s %6s %10s %8s %12s\n' "front end" "file" "exit" "peak MiB" "s" "written"
for f in "$files"/*.rec; do
    name=$(basename "$f" .rec)
    for fe in verify info frame sound export thumbnailer player; do
        out="$work/$fe-$name"
        mkdir -p "$out"
        case $fe in
        frame) cmd=("$bin/selfplay-tool" frame "$f" --frame 3 -y -o "$out/frame.png") ;;
        sound) cmd=("$bin/selfplay-tool" sound "$f" -y -o "$out/track.wav") ;;
        export) cmd=("$bin/selfplay-tool" export "$f" -y -o "$out/video.mp4") ;;
        thumbnailer) cmd=("$bin/selfplay-thumbnailer" "$f" "$out/thumb.png") ;;
        player) cmd=("$bin/selfplay" "$f") ;;
        *) cmd=("$bin/selfplay-tool" "$fe" "$f") ;;
        esac
        # The player deletes its track when it ends: its folder is measured
        # while it runs, just before the guard stops it.
        (
            ulimit -v $((8 << 20))
            ulimit -f $((2 << 20))
            XDG_RUNTIME_DIR=$out TMPDIR=$out QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy \
                /usr/bin/time -f '%x %M %e' -o "$work/time" timeout --foreground -s KILL $guard_s "${cmd[@]}" >/dev/null 2>&1
        ) &
        runner=$!
        peak_written=0
        while kill -0 $runner 2>/dev/null; do
            w=$(du -sb "$out" 2>/dev/null | cut -f1)
            [ "${w:-0}" -gt "$peak_written" ] && peak_written=$w
            sleep 0.2
        done
        wait $runner
        read -r code kib secs < <(tail -1 "$work/time")
        [ "$code" = 137 ] && code=guard
        # Ended by a signal (an abort): time says so on a line of its own.
        signal=$(sed -n 's/^Command terminated by signal \([0-9]*\)/\1/p' "$work/time")
        [ -n "$signal" ] && code="sig$signal"
        w=$(du -sb "$out" 2>/dev/null | cut -f1)
        [ "${w:-0}" -gt "$peak_written" ] && peak_written=$w
        printf '%-12s %-24s %6s %10.1f %8s %12s\n' "$fe" "$name" "$code" "$(echo "$kib / 1024" | bc -l)" "$secs" "$peak_written"
        rm -rf "$out"
    done
done
