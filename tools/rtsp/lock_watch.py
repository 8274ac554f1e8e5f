#!/usr/bin/python3
"""Watches the main job's stream (scripts/run) and measures how often the
locked target's box is drawn around the blue square while it is locked.

Each received picture is matched to the camera picture it shows (the main
job's loop, made again here the same way), then classed: the target's box
drawn around the blue square (its colour within --slack pixels of
each of the square's corners), white boxes around all three squares, or neither. The job locks
the blue square for LOCK_SECONDS between white phases: a locked stretch is
the pictures from the first with the target's box to the last before the
next white picture; the figure is the share of its pictures that show the
target's box around the square.

    tools/rtsp/lock_watch.py [--url rtsp://127.0.0.1:8554/video0] [--seconds 60]

Run by hand on the host while scripts/run runs (ffmpeg reads the stream over
RTSP/TCP). Prints one line per locked stretch and the totals.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import main_job  # noqa: E402
import stream_look  # noqa: E402

TARGET = main_job.AiControl.TARGET


def watch(url, seconds, loop, slack):
    """Per received picture: (camera picture, 'target' (the target's box at
    the blue square's four corners), 'part' (at one to three), 'white' (white
    boxes around all three squares) or 'plain')."""
    width, height = loop.width, loop.height
    proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                             "-fps_mode", "passthrough", "-t", str(seconds), "-f", "rawvideo", "-pix_fmt", "yuv420p",
                             "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = []
    k = None
    try:
        for picture in stream_look.read_pictures(proc.stdout, width, height):
            k = loop.match(picture[0], k, video_range=True)
            corners = loop.target_corners(k, picture, TARGET, slack)
            if corners == 4:
                kind = "target"
            elif corners > 0:
                kind = "part"
            else:
                kind = "white" if loop.white_boxes(k, picture) == 3 else "plain"
            seen.append((k, kind))
    finally:
        proc.kill()
        proc.wait()
    return seen


def stretches(seen):
    """Locked stretches: (first, last) indexes, from a picture with the
    target's box to the last one with it before the next white picture."""
    out, start, last = [], None, None
    for i, (_, kind) in enumerate(seen):
        if kind == "target":
            start = i if start is None else start
            last = i
        elif kind == "white" and start is not None:
            out.append((start, last))
            start = None
    if start is not None:
        out.append((start, last))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--url", default="rtsp://127.0.0.1:8554/video0")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--slack", type=int, default=12, help="pixels a drawn corner may lie from the square's")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        units = main_job.test_video(d)
    loop = stream_look.Loop(units, main_job.WIDTH, main_job.HEIGHT, main_job.FPS)
    started = time.monotonic()
    seen = watch(args.url, args.seconds, loop, args.slack)
    print(f"{len(seen)} pictures in {time.monotonic() - started:.1f} s")
    total = boxed = 0
    for a, b in stretches(seen):
        part = seen[a:b + 1]
        kinds = {k: sum(kind == k for _, kind in part) for k in ("target", "part", "white", "plain")}
        total += len(part)
        boxed += kinds["target"]
        print(f"locked stretch of {len(part)} pictures: {kinds['target']} with the target's box around the square "
              f"({100.0 * kinds['target'] / len(part):.1f} %), {kinds}")
    if total:
        print(f"all locked stretches: {boxed} of {total} pictures ({100.0 * boxed / total:.1f} %)")
    else:
        print("no locked stretch seen")
    others = [kind for _, kind in seen]
    print("every picture:", {k: others.count(k) for k in ("target", "part", "white", "plain")})
    return 0


if __name__ == "__main__":
    sys.exit(main())
