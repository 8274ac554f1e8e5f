#!/usr/bin/python3
"""How old the pictures are that a viewer of the RTSP stream decodes:
camera send time to decode time, per picture.

The camera plays the scene of tools/camsim/scene.py with a frame counter
drawn into it: three copies of a 12-bit barcode (white and black blocks) in
a black strip across the middle of the picture. A received picture whose
copies agree (a square passing over one copy spoils only that one) tells the
scene frame it shows; the camera simulator's send time of the newest frame
it sent with that scene frame is the picture's birth, its arrival on the
viewer's decoder pipe its decode time. The loop is `LOOP_S` seconds, so ages
up to that are told apart.

Used by tests/e2e/test_rtsp_join_e2e.py, and by hand inside the device
sandbox as the benchmark of a joining viewer's delay (docs/rtsp.md):

    build/default/tools/devroot/devroot -- /usr/bin/python3 tools/rtsp/viewer_delay.py \\
        [--size 1280x720] [--ai] [--cores 0,1] [--idle 5] [--rounds 3]

It provisions the device root (with --ai), starts the camera simulator and
the process (pinned to --cores), enables the camera link, then per round:
nobody watches for --idle seconds, viewer A joins and watches, viewer B joins
while A watches; it prints the age of each viewer's first decoded picture
and the median age of A's pictures from its third second on.
"""
import argparse
import os
import re
import signal
import statistics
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

import rtsp_probe  # noqa: E402
import scene  # noqa: E402

FPS = 30
LOOP_S = 20
BITS = 12
COPIES = 3
CAMERA_NS = ["nsenter", "--net=/run/devroot/camera.netns"]
URL = "rtsp://192.168.144.60/video0"
# The access-unit delimiter relay() writes after each unit: ffmpeg's parser
# takes a unit to be whole only when the next one begins, so without it a
# unit would be decoded only once the next came (after a pause, seconds later).
AUD = b"\x00\x00\x00\x01\x09\xf0"
# The viewer's input options: no buffering of its own beyond what probing
# the stream needs.
VIEWER_INPUT = os.environ.get("VIEWER_INPUT", "-fflags nobuffer -flags low_delay").split()



def interrupt(proc, timeout):
    """Stops a child as Ctrl-C would; kills it when it has not ended within
    timeout seconds."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

class Barcode:
    """Where the frame counter sits in a picture of width x height."""

    def __init__(self, width, height):
        self.block = max(8, height // 64 // 2 * 2)  # 8 pixels at 512 lines, 10 at 720, 16 at 1080
        self.strip_w = (BITS + 4) * self.block
        self.strip_h = 3 * self.block
        gap = (width - COPIES * self.strip_w) // (COPIES + 1)
        if gap < 2 * self.block:
            raise ValueError(f"{width} x {height} is too narrow for the frame counter")
        self.xs = [gap + c * (self.strip_w + gap) for c in range(COPIES)]
        self.y = (height // 2 - self.strip_h // 2) // 2 * 2

    def filters(self):
        """drawbox filters that draw frame n's counter (n mod 2^BITS): in each
        copy a white block, the bits from the lowest (white for 1), a black
        block."""
        b = self.block
        out = []
        for x in self.xs:
            out.append(f"drawbox=x={x}:y={self.y}:w={self.strip_w}:h={self.strip_h}:color=black:t=fill")
            out.append(f"drawbox=x={x + b}:y={self.y + b}:w={b}:h={b}:color=white:t=fill")
            for bit in range(BITS):
                out.append(f"drawbox=x={x + (bit + 2) * b}:y={self.y + b}:w={b}:h={b}:color=white:t=fill"
                           f":enable='mod(floor(n/{1 << bit}),2)'")
        return ",".join(out)

    def read(self, luma):
        """The counter of a picture (luma plane), or None when fewer than two
        copies read alike. A copy reads only when every block is clearly
        white or black and its first and last blocks are white and black (a
        grey picture made without its references reads as nothing)."""
        b = self.block
        m = b // 4
        codes = []
        for x in self.xs:
            cells = []
            for k in range(BITS + 2):
                x0 = x + (k + 1) * b
                v = float(luma[self.y + b + m:self.y + 2 * b - m, x0 + m:x0 + b - m].mean())
                cells.append(1 if v > 160 else 0 if v < 96 else None)
            if None in cells or cells[0] != 1 or cells[-1] != 0:
                continue
            codes.append(sum(bit << k for k, bit in enumerate(cells[1:-1])))
        for c in codes:
            if codes.count(c) >= 2:
                return c
        return None

    def strip_mask(self, shape):
        """True on the counter's strips (with a margin)."""
        mask = numpy.zeros(shape, dtype=bool)
        b = self.block
        for x in self.xs:
            mask[max(0, self.y - b):self.y + self.strip_h + b, max(0, x - b):x + self.strip_w + b] = True
        return mask


def make_clip(path, width, height, fps=FPS, seconds=LOOP_S, code=None):
    """An Annex-B H.264 loop of the scene with the frame counter (GOP one
    second, no B-frames, an access-unit delimiter before each unit), at the
    streaming encoder's 1,536 kbit/s. code: where the counter goes (default
    Barcode(width, height))."""
    code = code or Barcode(width, height)
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", *scene.ffmpeg_input(width, height, fps), "-vf", code.filters(),
         "-frames:v", str(fps * seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast",
         "-bf", "0", "-g", str(fps), "-b:v", "1536k", "-maxrate", "1536k", "-bufsize", "3M",
         "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path],
        check=True)
    return path


def access_units(path):
    """The clip's access units, each beginning at its delimiter."""
    with open(path, "rb") as f:
        data = f.read()
    starts = [m.start() - (1 if m.start() > 0 and data[m.start() - 1] == 0 else 0)
              for m in re.finditer(rb"\x00\x00\x01\x09", data)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def source_luma(path, width, height, indices):
    """Luma planes of the clip's frames at `indices`: {index: plane}."""
    want = sorted(set(indices))
    if not want:
        return {}
    expr = "+".join(f"eq(n\\,{i})" for i in want)
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf", f"select='{expr}'",
                        "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                       capture_output=True, check=True)
    planes = numpy.frombuffer(r.stdout, dtype=numpy.uint8).reshape(-1, height, width)
    return dict(zip(want, planes))


class Camera:
    """The camera's stream source: the loop's access units, with the send
    time of every frame. n counts the frames sent, from 1."""

    def __init__(self, units):
        self.units = units
        self.sent = {}
        self._lock = threading.Lock()

    def __call__(self, n):
        with self._lock:
            self.sent[n] = time.monotonic()
        return self.units[(n - 1) % len(self.units)]

    def age(self, code, at):
        """Seconds from the send of the newest frame with scene frame `code`
        (sent before `at`) to `at`; None when none was sent."""
        loop = len(self.units)
        with self._lock:
            newest = max(self.sent) if self.sent else 0
            n = newest - ((newest - 1 - code) % loop)
            while n >= 1 and (n not in self.sent or self.sent[n] > at):
                n -= loop
            return at - self.sent[n] if n >= 1 else None


class Viewer:
    """ffmpeg decoding the stream over TCP in the camera's namespace, its
    pictures read as they come: (arrival time, luma plane). With `units` (a
    pipe of H.264 access units, Annex-B) ffmpeg decodes those instead."""

    def __init__(self, width, height, url=URL, keep=0, units=None):
        self.width, self.height = width, height
        self.started = time.monotonic()
        self.pictures = []  # (arrival, code), every picture
        self.kept = []      # (arrival, code, luma) of the first `keep` pictures
        self._keep = keep
        self._code = Barcode(width, height)
        self._cond = threading.Condition()
        if units is None:
            source = [*CAMERA_NS, "ffmpeg", "-nostdin", "-v", "error", *VIEWER_INPUT, "-rtsp_transport", "tcp",
                      "-i", url]
        else:
            source = ["ffmpeg", "-v", "error", "-probesize", "32", "-analyzeduration", "0", "-flags", "low_delay",
                      "-f", "h264", "-i", "pipe:0"]
        # One thread for the raw output: ffmpeg's raw picture encoder works
        # frames in threads, which holds each picture until the next is
        # decoded.
        self.proc = subprocess.Popen(
            [*source, "-fps_mode", "passthrough", "-threads", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
            stdin=units if units is not None else subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._err = []
        threading.Thread(target=lambda: self._err.append(self.proc.stderr.read()), daemon=True).start()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        size = self.width * self.height
        while True:
            buf = self.proc.stdout.read(size)
            if len(buf) < size:
                break
            at = time.monotonic()
            luma = numpy.frombuffer(buf, dtype=numpy.uint8).reshape(self.height, self.width)
            code = self._code.read(luma)
            with self._cond:
                self.pictures.append((at, code))
                if len(self.kept) < self._keep:
                    self.kept.append((at, code, luma))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait(self, count, timeout):
        """Waits until `count` pictures came; True when they did."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.pictures) < count:
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    return False
                self._cond.wait(min(left, 0.1))
            return True

    def ages(self, camera):
        """(arrival, age) of every picture whose counter could be read."""
        with self._cond:
            pics = list(self.pictures)
        out = []
        for at, code in pics:
            if code is None:
                continue
            age = camera.age(code, at)
            if age is not None:
                out.append((at, age))
        return out

    def errors(self):
        return b"".join(self._err).decode(errors="replace")

    def stop(self):
        interrupt(self.proc, 5)
        self._reader.join(timeout=5)


class PausingViewer(Viewer):
    """A viewer whose RTSP client is our own (relay(), in the camera's
    namespace, RTP interleaved on TCP), so that it can pause and play again;
    ffmpeg decodes the access units it relays."""

    def __init__(self, width, height, url=URL):
        self.client = subprocess.Popen(
            [*CAMERA_NS, sys.executable, os.path.abspath(__file__), "--relay", url],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._answers = []  # (line, monotonic time) from the client
        self._answered = threading.Condition()
        threading.Thread(target=self._read_answers, daemon=True).start()
        super().__init__(width, height, units=self.client.stdout)
        self.client.stdout.close()  # ffmpeg holds it

    def _read_answers(self):
        for line in self.client.stderr:
            with self._answered:
                self._answers.append((line.decode(errors="replace").strip(), time.monotonic()))
                self._answered.notify_all()

    def _request(self, command, answer, timeout):
        """Has the client send PAUSE or PLAY; the monotonic time its 200
        answer came."""
        with self._answered:
            seen = len(self._answers)
        self.client.stdin.write(command.encode() + b"\n")
        self.client.stdin.flush()
        deadline = time.monotonic() + timeout
        with self._answered:
            while True:
                for line, at in self._answers[seen:]:
                    if line == answer:
                        return at
                    if line.startswith("refused"):
                        raise AssertionError(f"{command}: {line}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{command}: no answer within {timeout} s: {self._answers[seen:]}")
                self._answered.wait(left)

    def pause(self, timeout=10):
        return self._request("pause", "paused", timeout)

    def play(self, timeout=10):
        return self._request("play", "playing", timeout)

    def stop(self):
        try:
            self.client.stdin.close()
        except OSError:
            pass
        interrupt(self.client, 5)
        super().stop()


def relay(url):
    """The RTSP client of PausingViewer: plays `url` (RTP interleaved on
    TCP) and writes each H.264 access unit (Annex-B, an access-unit
    delimiter after it) to standard output.
    Standard input takes "pause" and "play" (PAUSE and PLAY requests), one a
    line; each 200 answer is told on standard error ("paused", "playing",
    "refused STATUS" otherwise). The end of standard input ends it.

    Units go out from a key unit (SPS and IDR) on, and again from the next
    one after any RTP packet that never came: the server sends nothing to a
    paused session and goes on with the live stream at PLAY (a sequence
    number gap), and when others watched meanwhile it goes on between key
    frames. Predicted pictures after the gap refer to pictures the decoder
    never got; decoded on the ones it had from before the pause, they mix
    that old picture with the new changes, and their frame counter reads
    as some other frame (seconds old), so they are left out, as a player
    that waits for a key frame after a loss does."""
    import queue
    c = rtsp_probe.RtspConnection(url, timeout=30)
    r = c.request("DESCRIBE", headers={"Accept": "application/sdp"})
    if r.status != 200:
        raise SystemExit(f"DESCRIBE answered {r.status}")
    base = r.header("content-base", url)
    if c.request("SETUP", url=rtsp_probe.control_url(base, r.body.decode("latin-1")),
                 headers={"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"}).status != 200:
        raise SystemExit("SETUP refused")
    commands = queue.Queue()

    def read_commands():
        for line in sys.stdin:
            commands.put(line.strip())
        commands.put(None)

    threading.Thread(target=read_commands, daemon=True).start()
    asked = {}  # CSeq: what the answer tells

    def send(method, told):
        c.cseq += 1
        asked[c.cseq] = told
        c.sock.sendall(f"{method} {base} RTSP/1.0\r\nCSeq: {c.cseq}\r\nSession: {c.session}\r\n\r\n".encode())

    send("PLAY", None)
    out = sys.stdout.buffer
    depack = rtsp_probe.Depacketizer()
    expected = None  # the RTP sequence number of the packet due next
    synced = False   # no packet went missing since the last key unit
    buf = bytearray(c.buf)
    c.sock.settimeout(0.1)
    while True:
        try:
            command = commands.get_nowait()
        except queue.Empty:
            command = ""
        if command is None:
            break
        if command in ("pause", "play"):
            send(command.upper(), command + ("d" if command == "pause" else "ing"))
        try:
            data = c.sock.recv(1 << 20)
        except TimeoutError:
            continue
        if not data:
            break
        buf += data
        for channel, item in rtsp_probe.take_interleaved(buf):
            if channel is None:  # an RTSP answer
                status_line, fields = item
                words = status_line.split()
                status = words[1] if len(words) > 1 else "?"
                told = asked.pop(int(fields.get("cseq", "0")), None)
                if told is not None:
                    sys.stderr.write((told if status == "200" else f"refused {status}") + "\n")
                    sys.stderr.flush()
                continue
            p = rtsp_probe.rtp_payload(item) if channel == 0 else None
            if p is None:
                continue
            marker, _, payload = p
            seq = int.from_bytes(item[2:4], "big")
            if seq != expected:  # packets missed: the unit in progress lacks some
                depack.take()
                synced = False
            expected = (seq + 1) & 0xFFFF
            depack.add(payload)
            if marker:
                unit = depack.take()
                synced = synced or {7, 5} <= set(rtsp_probe.nal_types(unit))
                if synced:
                    out.write(unit + AUD)
                    out.flush()
    c.close()


def describe_status(timeout=10):
    """The status of a DESCRIBE, or None when the server gave no answer."""
    try:
        return rtsp_probe.describe(URL, timeout=timeout)[0]
    except (rtsp_probe.RtspError, OSError):
        return None


# ---------------------------------------------------------------------------
# The benchmark (by hand, inside the device sandbox).

def _say(text):
    print(text, flush=True)


def _round(camera, width, height, idle, watch):
    """Nobody watches for `idle` s; A joins and watches `watch` s, B joins
    after A's second second. Ages of A's first picture, B's first picture,
    and the median of A's from its third second on."""
    time.sleep(idle)
    a = Viewer(width, height)
    b = None
    try:
        a.wait(1, 30)
        time.sleep(2)
        b = Viewer(width, height)
        b.wait(1, 30)
        time.sleep(max(0.0, watch - 2))
    finally:
        a.stop()
        if b is not None:
            b.stop()
    aa, ba = a.ages(camera), b.ages(camera) if b else []
    steady = [age for at, age in aa if at - aa[0][0] >= 2.0] if aa else []
    return (aa[0][1] if aa else None, ba[0][1] if ba else None,
            statistics.median(steady) if steady else None,
            a.pictures[0][0] - a.started if a.pictures else None)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--relay":
        relay(sys.argv[2])
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--ai", action="store_true", help="switch the AI on (0xA3 {1}) before the rounds")
    ap.add_argument("--cores", default=None, help="CPU list the process is pinned to (taskset), e.g. 0,1")
    ap.add_argument("--idle", type=float, default=5.0, help="seconds nobody watches before A joins")
    ap.add_argument("--watch", type=float, default=6.0, help="seconds A watches")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--binary", default=os.path.join(SRC, "build", "default", "oculon"))
    args = ap.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))

    sys.path.insert(0, os.path.join(SRC, "tools", "models"))
    from camsim import CameraSim
    from clients import SdkClient, UdpClient

    with tempfile.TemporaryDirectory() as d:
        units = access_units(make_clip(os.path.join(d, "camera.h264"), width, height))
        if args.ai:
            import provision
            built = os.path.join(SRC, "build", "default", "tools", "models", "root", "app", "models")
            provision.provision("/", archive_dir=built if os.path.exists(built) else None)
        camera = Camera(units)
        sim = CameraSim(codec=1, width=width, height=height, stream_interval=1.0 / FPS, stream_source=camera).start()
        launcher = ["taskset", "-c", args.cores] if args.cores else []
        console = open(os.path.join(d, "console"), "wb")
        proc = subprocess.Popen([*launcher, os.path.abspath(args.binary)], cwd="/",
                                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        sdk = None
        try:
            deadline = time.monotonic() + 60
            while True:
                try:
                    sdk = SdkClient(keepalive=1, send_keepalive_now=True)
                    break
                except OSError:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        console.close()
                        with open(os.path.join(d, "console"), "rb") as f:
                            sys.stdout.write(f.read()[-3000:].decode(errors="replace"))
                        raise
                    time.sleep(0.5)
            with UdpClient() as u:
                u.request(0x0B, b"\x01")
            deadline = time.monotonic() + 60
            while describe_status() != 200:
                if time.monotonic() > deadline:
                    raise SystemExit("no stream offered")
                time.sleep(0.5)
            if args.ai:
                deadline = time.monotonic() + 60
                while sdk.request(0xA3, b"\x01", timeout=5).data != b"\x01\x00":
                    if time.monotonic() > deadline:
                        raise SystemExit("the AI never came up")
                    time.sleep(1)
            _say(f"{width} x {height}, AI {'on' if args.ai else 'off'}, process on cores {args.cores or 'all'}, "
                 f"idle {args.idle} s")
            _say("round  A first (s)  B first (s)  A steady (s)  A first picture after (s)")
            rows = []
            for i in range(args.rounds):
                row = _round(camera, width, height, args.idle, args.watch)
                rows.append(row)
                _say(f"{i + 1:5d}  " + "  ".join(f"{v:11.3f}" if v is not None else "          -" for v in row))
            for k, name in enumerate(("A first", "B first", "A steady", "A waits")):
                vals = [r[k] for r in rows if r[k] is not None]
                if vals:
                    _say(f"median {name}: {statistics.median(vals):.3f} s")
        finally:
            if sdk is not None:
                sdk.close()
            interrupt(proc, 15)
            sim.stop()


if __name__ == "__main__":
    main()
