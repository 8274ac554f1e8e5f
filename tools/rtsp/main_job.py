#!/usr/bin/python3
"""The main job inside the device sandbox (started by scripts/run).

1. Makes a loop of the camera scene (tools/camsim/scene.py: coloured squares
   moving over a washed-out test pattern, H.264 1280 x 720,
   30 frames a second, at the streaming encoder's 1,536 kbit/s): one period
   of the squares' motion (scene.LOOP_SECONDS), so the loop has no jump.
2. Runs the camera simulator in the camera's namespace, streaming that loop
   once the process asks for video.
3. Provisions the device root with the built-in models archive, its sign
   file and a configuration that switches the AI functions on
   (tools/models/provision.py, the archive the build made), then runs the
   Oculon process, its console on standard output.
4. Once it is ready, enables the camera link as an outside tool would: small
   cmd 0x0B {1} on UDP 37260 (tools/clients/clients.py).
5. Relays a Unix socket in RUN_DIR (a host directory bound into the
   sandbox) to the RTSP server, so that the host reaches it over loopback.
6. As a TCP 37256 client would (tools/clients/clients.py), switches the AI
   on (cmd 0xA3 {1}, repeated until the AI engine has set up), then, over
   and over: leaves the stream with a white box around every square for
   WHITE_SECONDS, selects the blue square (cmd 0xAA, a point on it) and
   keeps it locked for LOCK_SECONDS (its box, drawn in blue, follows it;
   should the lock end (0xAC {1}) or a selection find nothing (0xAA {0}),
   it selects again a second later), then releases it (cmd 0xAA with track
   flag 0).

Runs until SIGINT or SIGTERM, then stops everything it started. Exit status
0 after such a stop (the process itself always ends with 255), else the
process's.

    main_job.py RUN_DIR
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "models"))
sys.path.insert(0, os.path.join(SRC, "tools", "clients"))

import provision  # noqa: E402
import scene  # noqa: E402
from camsim import CameraSim  # noqa: E402
from clients import SdkClient, lock_ended  # noqa: E402
import viewer_delay  # noqa: E402

FPS = 30
WIDTH, HEIGHT = 1280, 720
# The camera's encoding (after the scene's input arguments): no B-frames, a
# key frame a second, the streaming encoder's bit rate.
ENCODER = ["-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", str(FPS),
           "-b:v", "1536k", "-maxrate", "1536k", "-bufsize", "3M"]
WHITE_SECONDS = 5
LOCK_SECONDS = 15
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def say(text):
    print(f"run: {text}", file=sys.stderr, flush=True)


def test_video(directory):
    """Access units of the loop, each beginning at its access-unit delimiter."""
    path = os.path.join(directory, "camera.h264")
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", *scene.ffmpeg_input(WIDTH, HEIGHT, FPS),
         "-frames:v", str(scene.loop_frames(FPS)), *ENCODER, "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path],
        check=True)
    with open(path, "rb") as f:
        data = f.read()
    starts = [m.start() - (1 if m.start() > 0 and data[m.start() - 1] == 0 else 0)
              for m in re.finditer(rb"\x00\x00\x01\x09", data)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


class AiControl:
    """The AI switched on over TCP 37256, then white boxes for WHITE_SECONDS
    and the blue square locked for LOCK_SECONDS, in turn."""

    TARGET = 2  # the blue square
    # Frames after the camera's newest one that a selection aims at: the
    # engine's picture is a few frames behind; a failed try aims further back.
    LEADS = (2, -4, -10, -16)

    def __init__(self, sim, frames, width=WIDTH, height=HEIGHT):
        self.sim = sim
        self.frames = frames
        self.width, self.height = width, height
        self.client = SdkClient(keepalive=5, send_keepalive_now=True)
        self.mark = 0
        self.phase = "white"
        self.until = 0.0      # end of the white or the locked phase
        self.retry_at = None  # a selection again (locked phase, lock lost)
        self.tries = 0

    def switch_on(self, stop, timeout=60):
        """0xA3 {1} until the answer is {1, 0} (state on, status done)."""
        deadline = time.monotonic() + timeout
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                if self.client.request(0xA3, b"\x01", timeout=5).data == b"\x01\x00":
                    return True
            except TimeoutError:
                pass
            stop.wait(1)
        return False

    def white(self):
        self.phase, self.until = "white", time.monotonic() + WHITE_SECONDS
        say(f"white boxes around every square for {WHITE_SECONDS} s")

    def select(self):
        """A point selection on the target square, a few frames ahead."""
        lead = self.LEADS[self.tries % len(self.LEADS)]
        self.tries += 1
        n = (self.sim.sent_stream - 1 + lead) % self.frames
        _, x1, y1, x2, y2 = scene.boxes(n, self.width, self.height, FPS)[self.TARGET]
        x, y = (x1 + x2) // 2, (y1 + y2) // 2
        self.mark = self.client.received.mark()
        self.client.send(0xAA, bytes([1]) + x.to_bytes(2, "little") + y.to_bytes(2, "little") + bytes(4))
        self.retry_at = None

    def release(self):
        """Cancels the selection (cmd 0xAA with track flag 0 while one is active)."""
        self.client.send(0xAA, bytes(9))
        say("blue square released (cmd 0xAA with track flag 0)")

    def tick(self):
        now = time.monotonic()
        if self.phase == "white":
            if now >= self.until:
                self.phase, self.until, self.tries = "locked", now + LOCK_SECONDS, 0
                self.select()
                say(f"blue square selected (cmd 0xAA, a point on it): its box, in blue, follows it for "
                    f"{LOCK_SECONDS} s")
            return
        ended = False
        if self.retry_at is None:
            for r in self.client.received.items(self.mark):
                if lock_ended(r):
                    ended = True
                    self.mark = self.client.received.mark()
                    break
        if now >= self.until:
            if self.retry_at is None and not ended:
                self.release()
            self.white()
        elif ended:
            self.retry_at = now + 1
        elif self.retry_at is not None and now >= self.retry_at:
            self.select()

    def close(self):
        self.client.close()


class Console:
    """Passes the process's console through (unless echo is off) and
    remembers its lines."""

    def __init__(self, proc, echo=True):
        self.lines = []
        self.cond = threading.Condition()
        self.echo = echo
        threading.Thread(target=self._pump, args=(proc,), daemon=True).start()

    def _pump(self, proc):
        for raw in proc.stdout:
            if self.echo:
                sys.stdout.buffer.write(raw)
                sys.stdout.flush()
            with self.cond:
                self.lines.append(ANSI.sub("", raw.decode("utf-8", "replace")))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout):
        """The first match of pattern in a console line, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


def main():
    run_dir = sys.argv[1]
    sock_path = os.path.join(run_dir, "rtsp.sock")
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())

    with tempfile.TemporaryDirectory() as d:
        say("making the camera's test video")
        units = test_video(d)
        built = os.path.join(SRC, "build", "default", "tools", "models", "root", "app", "models")
        provision.provision("/", archive_dir=built if os.path.exists(built) else None)
        say("models archive and AI configuration provisioned")
        sim = CameraSim(codec=1, width=WIDTH, height=HEIGHT, stream_interval=1.0 / FPS,
                        stream_source=lambda n: units[(n - 1) % len(units)]).start()
        oculon = subprocess.Popen([os.path.join(SRC, "build", "default", "oculon")], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd="/",
                                  env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                                  start_new_session=True)
        console = Console(oculon)
        relay = None
        ai = None
        try:
            if console.wait_for(r"is ready for operation", 60) is None:
                say("the process did not come up")
                return 1
            subprocess.run([sys.executable, os.path.join(SRC, "tools", "clients", "clients.py"), "udp", "--send",
                            "0B:01:ack", "--for", "1"], stdout=subprocess.DEVNULL, check=False)
            say("camera link enabled (small cmd 0x0B {1} on UDP 37260)")
            m = console.wait_for(r"URL: \[rtsp://[^:/\]]+(?::(\d+))?/video0\]", 30)
            port = int(m.group(1)) if m and m.group(1) else 554
            relay = subprocess.Popen(["socat", f"UNIX-LISTEN:{sock_path},fork,unlink-early",
                                      f"TCP:192.168.144.60:{port}"], stderr=subprocess.DEVNULL)
            say("watch it from the host: ffplay -rtsp_transport tcp rtsp://127.0.0.1:8554/video0")
            ai = AiControl(sim, len(units))
            on = ai.switch_on(stop)
            if on:
                say("AI on (cmd 0xA3 {1} on TCP 37256)")
                ai.white()
            else:
                say("the AI did not come up; the stream shows the camera's picture")
            while not stop.is_set() and oculon.poll() is None:
                if on:
                    ai.tick()
                stop.wait(0.2)
        finally:
            if ai is not None:
                ai.close()
            if relay is not None:
                relay.terminate()
            viewer_delay.interrupt(oculon, 15)
            sim.stop()
    rc = oculon.wait()
    return 0 if stop.is_set() and rc == 255 else rc


if __name__ == "__main__":
    sys.exit(main())
