#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The recorder's sound against its pictures, driven by one program.

  av.py drive --seconds S --log FILE
      On $DISPLAY and the PulseAudio server of the environment: plays a
      continuous stream (silence) into the default sink and, at random moments
      1.5 to 3.5 s apart, a 40 ms 1 kHz burst; the moment the burst is heard
      (the stream's reported latency after it was written) the root window
      turns white (or black again, in turn). Each line of the log: the
      CLOCK_MONOTONIC time in ns the screen changed, and its new colour.

  av.py analyse --recording REC --log FILE --tool selfplay-tool [--area W,H]
      Pairs each change in the recording's pictures with its burst in the
      recording's sound track and prints the offsets (positive: the sound
      late), their spread and the drift.
"""
import argparse
import ctypes
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

RATE = 44100
CHUNK = RATE // 100  # 10 ms
BURST = RATE * 40 // 1000


def drive(args):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XWhitePixel.restype = ctypes.c_ulong
    x11.XWhitePixel.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XBlackPixel.restype = ctypes.c_ulong
    x11.XBlackPixel.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("av.py: cannot open the X display")
    root = x11.XDefaultRootWindow(dpy)
    pixels = [x11.XBlackPixel(dpy, 0), x11.XWhitePixel(dpy, 0)]

    def paint(colour):
        x11.XSetWindowBackground(dpy, root, pixels[colour])
        x11.XClearWindow(dpy, root)
        x11.XSync(dpy, 0)

    paint(0)

    pulse = ctypes.CDLL("libpulse-simple.so.0")

    class SampleFormat(ctypes.Structure):
        _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]

    class BufferAttr(ctypes.Structure):
        _fields_ = [(n, ctypes.c_uint32) for n in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]

    pulse.pa_simple_new.restype = ctypes.c_void_p
    pulse.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                    ctypes.c_char_p, ctypes.POINTER(SampleFormat), ctypes.c_void_p,
                                    ctypes.POINTER(BufferAttr), ctypes.POINTER(ctypes.c_int)]
    pulse.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                      ctypes.POINTER(ctypes.c_int)]
    pulse.pa_simple_get_latency.restype = ctypes.c_uint64
    pulse.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    error = ctypes.c_int(0)
    sample_format = SampleFormat(3, RATE, 1)  # PA_SAMPLE_S16LE, mono
    attr = BufferAttr(0xFFFFFFFF, CHUNK * 2 * 3, 0xFFFFFFFF, CHUNK * 2, 0xFFFFFFFF)
    stream = pulse.pa_simple_new(None, b"av.py", 1, None, b"bursts", ctypes.byref(sample_format), None, ctypes.byref(attr),
                                 ctypes.byref(error))
    if not stream:
        sys.exit("av.py: cannot play into PulseAudio (error %d)" % error.value)

    silence = bytes(CHUNK * 2)
    tone = b"".join(struct.pack("<h", int(16000 * math.sin(2 * math.pi * 1000 * i / RATE))) for i in range(BURST))
    rng = random.Random(args.seed)
    log = open(args.log, "w")
    due = []  # (monotonic ns, colour) the flips waiting for their moment
    lock = threading.Condition()
    done = False

    def flipper():
        while True:
            with lock:
                while not due and not done:
                    lock.wait()
                if not due and done:
                    return
                at, colour = due[0]
            now = time.monotonic_ns()
            if at > now:
                time.sleep((at - now) / 1e9)
            paint(colour)
            changed = time.monotonic_ns()
            with lock:
                due.pop(0)
            log.write("%d %d %d\n" % (changed, colour, at))
            log.flush()

    thread = threading.Thread(target=flipper)
    thread.start()
    start = time.monotonic()
    # A second of silence first: the stream settles.
    for _ in range(100):
        pulse.pa_simple_write(stream, silence, len(silence), ctypes.byref(error))
    colour = 0
    next_at = time.monotonic() + rng.uniform(1.5, 3.5)
    while time.monotonic() - start < args.seconds:
        if time.monotonic() >= next_at:
            pulse.pa_simple_write(stream, tone, len(tone), ctypes.byref(error))
            written = time.monotonic_ns()
            latency = pulse.pa_simple_get_latency(stream, ctypes.byref(error))
            # The burst's first sample is heard this long after now: the end of
            # what was written less the burst's own length.
            heard = written + latency * 1000 - BURST * 1_000_000_000 // RATE
            colour = 1 - colour
            with lock:
                due.append((heard, colour))
                lock.notify()
            next_at = time.monotonic() + rng.uniform(1.5, 3.5)
        else:
            pulse.pa_simple_write(stream, silence, len(silence), ctypes.byref(error))
    for _ in range(50):
        pulse.pa_simple_write(stream, silence, len(silence), ctypes.byref(error))
    with lock:
        done = True
        lock.notify()
    thread.join()


def onsets(path):
    with wave.open(path) as w:
        rate = w.getframerate()
        data = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    found = []
    quiet_since = -rate
    for i, s in enumerate(samples):
        if abs(s) < 2000:
            continue
        if i - quiet_since > rate // 3:
            found.append(i / rate)
        quiet_since = i
    return found, len(samples) / rate


def analyse(args):
    events = []
    for line in open(args.log):
        changed, colour, heard = (int(v) for v in line.split())
        events.append((changed / 1e9, colour, heard / 1e9))
    work = tempfile.mkdtemp()
    rec = args.recording
    subprocess.run([args.tool, "sound", rec, "-o", os.path.join(work, "track.wav")], check=True,
                   stdout=subprocess.DEVNULL)
    bursts, track_len = onsets(os.path.join(work, "track.wav"))
    subprocess.run([args.tool, "export", rec, "-o", os.path.join(work, "%06d.png")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(work, "%06d.png"), "-vf", "crop=8:8:0:0",
                          "-f", "rawvideo", "-pix_fmt", "gray", "-"], check=True, stdout=subprocess.PIPE).stdout
    subprocess.run(["rm", "-rf", work])
    colours = [1 if raw[k * 64 + 27] > 128 else 0 for k in range(len(raw) // 64)]
    interval = args.interval / 1000
    # The frame each change shows in first.
    changes = [k for k in range(1, len(colours)) if colours[k] != colours[k - 1]]
    if len(changes) != len(events) or len(bursts) != len(events):
        print("events %d, changes in the pictures %d, bursts in the sound %d" % (len(events), len(changes),
                                                                                  len(bursts)))
    n = min(len(changes), len(events), len(bursts))
    # The section's time 0 on the monotonic clock: each change came after
    # frame k-1 was taken and before frame k was.
    low = max(events[i][0] - changes[i] * interval for i in range(n))
    high = min(events[i][0] - (changes[i] - 1) * interval for i in range(n))
    t0 = (low + high) / 2
    # Against the moment each burst was heard (the screen changed a little
    # after it, as soon as the driver could paint).
    offsets = [bursts[i] - (events[i][2] - t0) for i in range(n)]
    framed = [bursts[i] - changes[i] * interval for i in range(n)]
    # The drift: how the sound's place moves against the driver's clock.
    xs = [events[i][2] - events[0][2] for i in range(n)]
    ys = [bursts[i] - bursts[0] - xs[i] for i in range(n)]
    mx, my = sum(xs) / n, sum(ys) / n
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / max(1e-9, sum((x - mx) ** 2 for x in xs))
    late_flips = max(e[0] - e[2] for e in events[:n])
    print("pairs %d over %.0f s (track %.1f s, %d frames of %d ms)" % (n, xs[-1], track_len, len(colours),
                                                                       args.interval))
    print("time 0 found within %.1f ms" % ((high - low) * 1000))
    print("offset (burst in the track - moment it was heard, the sound late when positive): first %+.1f ms, mean %+.1f, min %+.1f, "
          "max %+.1f ms; max |offset| %.1f ms" % (offsets[0] * 1000, sum(offsets) / n * 1000, min(offsets) * 1000,
                                                 max(offsets) * 1000, max(abs(o) for o in offsets) * 1000))
    print("burst - time of the first frame showing the change: %+.1f ... %+.1f ms" % (min(framed) * 1000,
                                                                                       max(framed) * 1000))
    print("drift %+.2f ms a minute; the screen changed up to %.1f ms after its burst was heard" %
          (slope * 60000, late_flips * 1000))
    if args.minutes:
        for m in range(int(xs[-1] // 60) + 1):
            sel = [offsets[i] for i in range(n) if m * 60 <= xs[i] < (m + 1) * 60]
            if sel:
                print("  minute %d: %d pairs, mean %+.1f ms, max |offset| %.1f ms" % (
                    m + 1, len(sel), sum(sel) / len(sel) * 1000, max(abs(o) for o in sel) * 1000))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    d = sub.add_parser("drive")
    d.add_argument("--seconds", type=float, default=60)
    d.add_argument("--log", required=True)
    d.add_argument("--seed", type=int, default=1)
    a = sub.add_parser("analyse")
    a.add_argument("--recording", required=True)
    a.add_argument("--log", required=True)
    a.add_argument("--tool", required=True)
    a.add_argument("--interval", type=int, default=40)
    a.add_argument("--minutes", action="store_true")
    args = p.parse_args()
    drive(args) if args.command == "drive" else analyse(args)


if __name__ == "__main__":
    main()
