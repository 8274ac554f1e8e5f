"""What a viewer of rtsp://192.168.144.60/video0 sees, for the whole-process
tests: the stream's status, its pictures decoded by ffmpeg in the camera's
network namespace, and how close they are to the camera's own pictures."""
import os
import re
import signal
import subprocess
import sys
import tempfile

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "rtsp"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "camsim"))
from rtsp_fixtures import URL, rtsp_probe, run_client  # noqa: E402
import scene  # noqa: E402

# Lowest median PSNR (luma, dB) of received frames against the camera's own
# pictures: decoded, scaled to the same size, re-encoded at 1,536 kbit/s.
PSNR_FLOOR = 32.0  # measured: about 37


def make_access_units(codec, width, height, frames, rate=30, gop=None, plate=False, still=False):
    """Annex-B access units of the camera scene (codec 1 H.264, 2 H.265), no
    B-frames, an IDR at the start (and every `gop` frames when given); each
    unit begins with an access-unit delimiter. With plate=True the scene's
    green square carries its plate; with still=True every picture is the
    scene's first (the squares stand where scene.boxes(0, ...) puts them)."""
    h264 = codec == 1
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "clip")
        args = ["ffmpeg", "-v", "error", "-y", *scene.ffmpeg_input(width, height, rate, plate=plate)]
        if still:
            args += ["-vf", "loop=loop=-1:size=1:start=0"]
        args += ["-frames:v", str(frames), "-pix_fmt", "yuv420p", "-g", str(gop or frames)]
        if h264:
            args += ["-c:v", "libx264", "-bf", "0", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path]
        else:
            args += ["-c:v", "libx265", "-x265-params", "bframes=0:log-level=none", "-bsf:v",
                     "hevc_metadata=aud=insert", "-f", "hevc", path]
        subprocess.run(args, check=True)
        with open(path, "rb") as f:
            data = f.read()
    aud = re.compile(rb"\x00\x00\x01\x09" if h264 else rb"\x00\x00\x01\x46\x01")
    starts = []
    for m in aud.finditer(data):
        s = m.start()
        starts.append(s - 1 if s > 0 and data[s - 1] == 0 else s)
    units = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
    assert len(units) == frames
    return units


def describe_status(port=554):
    """The status of a DESCRIBE, or "closed" when the server ended the
    connection without an answer."""
    try:
        return rtsp_probe.describe(f"rtsp://192.168.144.60:{port}/video0", timeout=10)[0]
    except (rtsp_probe.RtspError, OSError):
        return "closed"


def gray_frames(path_or_url, width, height, frames=None, transport="tcp", timeout=90, distinct=False):
    """Luma planes of a clip, or of the stream's first `frames` pictures:
    as many as came within timeout (a slow machine may deliver fewer; the
    caller checks what it got). Decoded by ffmpeg. distinct: only the
    pictures the stream carries (ffmpeg otherwise repeats pictures to fill a
    stream that runs below its frame rate)."""
    args = ["ffmpeg", "-nostdin", "-v", "error"]
    if frames is not None:
        args += ["-rtsp_transport", transport]
    args += ["-i", path_or_url]
    if distinct:
        args += ["-fps_mode", "passthrough"]
    if frames is not None:
        args += ["-frames:v", str(frames)]
    args += ["-f", "rawvideo", "-pix_fmt", "gray", "-"]
    r = run_client(args, timeout=timeout, binary=True)
    timed_out = r.returncode == -signal.SIGKILL
    frame = width * height
    n = len(r.stdout) // frame
    assert r.returncode == 0 or (timed_out and frames is not None and n > 0), r.stderr
    if timed_out:
        print(f"{n} of {frames} pictures within {timeout} s")
    return numpy.frombuffer(r.stdout[: n * frame], dtype=numpy.uint8).reshape(n, height, width)


def best_psnr(frame, sources):
    """PSNR of a received frame against the source picture it matches best
    (the camera's clip loops; frames may be dropped on the way), over every
    second pixel each way (a quarter of the work, the same estimate)."""
    f = frame[::2, ::2].astype(numpy.float32)
    best = min(float(numpy.mean(numpy.square(s[::2, ::2].astype(numpy.float32) - f))) for s in sources)
    return float(10 * numpy.log10(255.0 * 255.0 / max(best, 1e-10)))


def source_frames(units, codec, width, height):
    """The camera's pictures: its access units decoded."""
    with tempfile.TemporaryDirectory() as d:
        clip = os.path.join(d, "clip." + ("h264" if codec == 1 else "h265"))
        with open(clip, "wb") as f:
            f.write(b"".join(units))
        return gray_frames(clip, width, height)


def median_psnr(units, codec, width, height, frames):
    """Decodes the stream's first `frames` pictures and compares each with the
    camera's; the median PSNR. Pictures the process dropped on the way (a
    full decoder input refuses a frame) leave gaps, not wrong pictures."""
    sources = source_frames(units, codec, width, height)
    received = gray_frames(URL, width, height, frames=frames)
    assert len(received) == frames
    psnrs = sorted(best_psnr(f, sources) for f in received)
    median = psnrs[len(psnrs) // 2]
    print(f"PSNR of {len(psnrs)} frames: min {psnrs[0]:.1f}, median {median:.1f} dB")
    return median
