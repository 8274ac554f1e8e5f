#!/usr/bin/python3
"""The camera's video where the module must take large frames or drop some,
whole process, by hand: how many pictures a viewer gets and how many of them
are broken (decoded from references the decoder never got).

Runs the process (build/default/oculon, or --binary) in the device sandbox
beside the camera simulator, which plays the camera scene
(tools/camsim/scene.py) in one of these ways:

- big-keys: 1920 x 1080 H.264 with static noise on the pattern, so that its
  key frames (one every 30 frames) are about 600 KB and the stream about
  12 Mbit/s, at 30 frames a second;
- flood: 1280 x 720 H.264, a key frame every 30 frames, sent at --rate
  frames a second (300 by default: ten times the camera's rate), so that
  the module's stream queue overflows;
- bursts: the same clip at 30 frames a second, the camera stalling 1 s in
  every 4 s and then sending the backlog at once;
- oversize: 1280 x 720 H.264 at 30 frames a second where one frame in every
  30 (a predicted one, in the middle of the key frames' interval) is padded
  with filler data past the decoder's stream buffer (1920 x 1080 bytes), so
  that the module refuses it.

With --ai the device root is provisioned with the models archive and an
AI-on configuration and the AI is switched on (cmd 0xA3 {1} on TCP 37256)
before the viewer starts: the squares then have white boxes drawn around
them. A viewer (ffmpeg, RTP over the RTSP connection, from the camera's
namespace) decodes the stream for --seconds; each picture is matched to the
camera picture it shows and judged broken when some 16 x 16 block of it lies
far from that picture (stream_look.Loop.broken). Per run it prints the
pictures received, the broken ones, and the module's lines about refused
and dropped frames.

Inside the device sandbox (docs/rtsp.md):

    build/default/tools/devroot/devroot -- /usr/bin/python3 tools/rtsp/camera_faults.py \\
        [--scenario big-keys,flood,bursts,oversize] [--ai] [--seconds 20] [--rate 300] [--cpus LIST]
        [--binary PATH]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "clients"))
sys.path.insert(0, os.path.join(SRC, "tools", "models"))

import main_job  # noqa: E402
import rtsp_probe  # noqa: E402
import scene  # noqa: E402
import stream_look  # noqa: E402
from camsim import CameraSim  # noqa: E402

FPS = 30
GOP = 30
URL = "rtsp://192.168.144.60/video0"
CAMERA_NS = ["nsenter", "--net=/run/devroot/camera.netns"]
DECODER_STREAM_BUFFER = 1920 * 1080  # the decoder's stream buffer as the start-up sets it
# Lines of the module's console counted per run.
COUNTED = {
    "refused for its size": "max_size:",
    "gaps up to a key frame": "frames dropped up to a key frame",
    "decoder refusals": "ss_mpi_vdec_send_stream faild",
}


def say(text):
    print(f"camera_faults: {text}", file=sys.stderr, flush=True)


def access_units(path, h264=True):
    with open(path, "rb") as f:
        data = f.read()
    aud = re.compile(rb"\x00\x00\x01\x09" if h264 else rb"\x00\x00\x01\x46\x01")
    starts = [m.start() - (1 if m.start() > 0 and data[m.start() - 1] == 0 else 0) for m in aud.finditer(data)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def make_clip(width, height, noise=False):
    """One loop of the scene, H.264, a key frame every GOP frames, an access
    unit delimiter before each unit. noise: static noise over the pattern
    (key frames of about 600 KB, about 14 Mbit/s at 1920 x 1080); the clip
    is then the second of two loops encoded, whose first key frame the
    encoder's rate control sizes like the others."""
    loops = 2 if noise else 1
    frames = scene.loop_frames(FPS)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "clip.h264")
        args = ["ffmpeg", "-nostdin", "-v", "error", "-y", *scene.ffmpeg_input(width, height, FPS)]
        if noise:
            args += ["-vf", "noise=c0s=12:c0f=u"]
        args += ["-frames:v", str(loops * frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                 "veryfast", "-bf", "0", "-g", str(GOP), "-x264-params", "scenecut=0"]
        args += ["-crf", "19"] if noise else ["-b:v", "1536k", "-maxrate", "1536k", "-bufsize", "3M"]
        args += ["-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path]
        subprocess.run(args, check=True)
        return access_units(path)[(loops - 1) * frames:]


def padded(unit, size):
    """The unit with a filler data NAL unit after its picture, size bytes in all."""
    fill = size - len(unit) - 6
    return unit + b"\x00\x00\x00\x01\x0c" + b"\xff" * fill + b"\x80"


class Viewer:
    """ffmpeg decoding the stream to luma ("gray"), one picture per picture
    the stream carries, into a judge of its own (this script with --judge,
    another process, so that the camera's sending does not hold it up)."""

    def __init__(self, clip_path, width, height):
        self.clip_path, self.width, self.height = clip_path, width, height
        self.pictures = 0
        self.broken = 0
        self.damage = ("-", "-")  # block error of the worst sound and the best broken picture

    def watch(self, seconds):
        judge = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--judge", self.clip_path,
                                  f"{self.width}x{self.height}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        proc = subprocess.Popen(CAMERA_NS + ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", URL,
                                             "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                                stdout=judge.stdin, stderr=subprocess.DEVNULL)
        judge.stdin.close()
        timer = threading.Timer(seconds, proc.kill)
        timer.start()
        try:
            proc.wait()
        finally:
            timer.cancel()
        out = judge.stdout.read().decode().split()
        judge.wait()
        self.pictures, self.broken = int(out[0]), int(out[1])
        self.damage = (out[2], out[3])


def judge(clip_path, size):
    """Reads "gray" pictures on standard input until it ends; prints how
    many came and how many of them were broken."""
    width, height = (int(v) for v in size.split("x"))
    loop = stream_look.Loop(access_units(clip_path), width, height, FPS, keep_luma=True)
    pictures = broken = 0
    sound_max, broken_min = 0.0, float("inf")  # damage of the worst sound and the best broken picture
    k = None
    frame = width * height
    while True:
        data = sys.stdin.buffer.read(frame)
        if len(data) < frame:
            break
        y = numpy.frombuffer(data, numpy.uint8).reshape(height, width)
        k = loop.match(y, k)
        pictures += 1
        damage = min(loop.damage(j % len(loop), y) for j in (k - 1, k, k + 1))
        if damage > stream_look.BROKEN_DAMAGE:
            broken += 1
            broken_min = min(broken_min, damage)
        else:
            sound_max = max(sound_max, damage)
    print(pictures, broken, f"{sound_max:.0f}", f"{broken_min:.0f}", flush=True)


class Process:
    """The process, pinned to cpus when given, its console kept (main_job's)."""

    def __init__(self, binary, cpus=None):
        pin = ["taskset", "-c", cpus] if cpus else []
        self.proc = subprocess.Popen([*pin, binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd="/",
                                     env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.console = main_job.Console(self.proc, echo=False)

    def wait_for(self, text, timeout):
        return self.console.wait_for(re.escape(text), timeout) is not None

    def count(self, text):
        with self.console.cond:
            return sum(text in line for line in self.console.lines)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def describe_ok(timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if rtsp_probe.describe(URL, timeout=5)[0] == 200:
                return True
        except (rtsp_probe.RtspError, OSError):
            pass
        time.sleep(0.5)
    return False


def run(name, args):
    width, height = (1920, 1080) if name == "big-keys" else (1280, 720)
    units = make_clip(width, height, noise=name == "big-keys")
    if name == "oversize":
        units = [padded(u, DECODER_STREAM_BUFFER + 4096) if i % GOP == GOP // 2 else u for i, u in enumerate(units)]
    keys = [len(u) for i, u in enumerate(units) if i % GOP == 0]
    rate_mbit = sum(len(u) for u in units) * 8 / (len(units) / FPS) / 1e6
    say(f"{name}: {len(units)} units of {width} x {height}, key frames {min(keys)} to {max(keys)} bytes, "
        f"{rate_mbit:.1f} Mbit/s at {FPS} frames a second")
    clip_path = os.path.join(args.tmp, "clip.h264")
    with open(clip_path, "wb") as f:
        f.write(b"".join(units))

    interval = 1.0 / (args.rate if name == "flood" else FPS)
    sim = CameraSim(codec=1, width=width, height=height, stream_interval=interval, steady=True,
                    stream_source=lambda n: units[(n - 1) % len(units)]).start()
    proc = Process(args.binary, args.cpus)
    client = None
    stop_bursts = threading.Event()
    try:
        if not proc.wait_for("is ready for operation", 120):
            raise RuntimeError("the process did not come up")
        subprocess.run([sys.executable, os.path.join(SRC, "tools", "clients", "clients.py"), "udp", "--send",
                        "0B:01:ack", "--for", "1"], stdout=subprocess.DEVNULL, check=False)
        if args.ai:
            client = main_job.AiControl(sim, len(units), width, height)
            say("AI on" if client.switch_on(threading.Event(), timeout=90) else "the AI did not come up")
        if name == "bursts":
            def bursts():  # 1 s held in every 4 s, then the backlog at once
                while not stop_bursts.wait(3):
                    sim.hold(True)
                    stop_bursts.wait(1)
                    sim.hold(False)
            threading.Thread(target=bursts, daemon=True).start()
        ready = describe_ok(args.wait)
        viewer = Viewer(clip_path, width, height)
        start = time.monotonic()
        if ready:
            viewer.watch(args.seconds)
        watched = time.monotonic() - start
        counts = ", ".join(f"{label}: {proc.count(text)}" for label, text in COUNTED.items())
        print(f"{name}{' (AI on)' if args.ai else ''}: {'DESCRIBE 200' if ready else 'no DESCRIBE 200'}; "
              f"{viewer.pictures} pictures in {watched:.0f} s, {viewer.broken} broken "
              f"(block error: sound at most {viewer.damage[0]}, broken at least {viewer.damage[1]}); "
              f"camera sent {sim.sent_stream}; {counts}", flush=True)
    finally:
        stop_bursts.set()
        if client is not None:
            client.close()
        proc.stop()
        sim.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scenario", default="big-keys,flood,bursts,oversize")
    ap.add_argument("--ai", action="store_true", help="provision the models and switch the AI on")
    ap.add_argument("--seconds", type=float, default=20, help="how long the viewer watches")
    ap.add_argument("--wait", type=float, default=30, help="how long to wait for DESCRIBE 200")
    ap.add_argument("--rate", type=float, default=300, help="frames a second of the flood")
    ap.add_argument("--binary", default=os.path.join(SRC, "build", "default", "oculon"))
    ap.add_argument("--cpus", help="CPUs the process may use (taskset list, e.g. 2,3)")
    ap.add_argument("--judge", nargs=2, metavar=("CLIP", "WxH"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.judge:
        judge(*args.judge)
        return 0
    args.binary = os.path.abspath(args.binary)
    if args.ai:
        import provision
        built = os.path.join(SRC, "build", "default", "tools", "models", "root", "app", "models")
        provision.provision("/", archive_dir=built if os.path.exists(built) else None)
    with tempfile.TemporaryDirectory() as tmp:
        args.tmp = tmp
        for name in args.scenario.split(","):
            run(name, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
