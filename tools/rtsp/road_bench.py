#!/usr/bin/python3
"""The annotated road, whole process: what the AI costs the stream.

Runs the real process (build/default/oculon) in the device sandbox beside
the camera simulator, which streams the scene of tools/camsim/scene.py with
the frame counter of viewer_delay.py (one loop of the scene) at a steady 30
frames a second, and watches the stream with an RTSP client of its own (RTP
interleaved on TCP, from the camera's namespace). Each access unit's RTP
arrival is timed as its packets come; the unit is decoded (ffmpeg) and the
picture matched to the camera frame it shows through the frame counter
(stream_look's picture match where the counter cannot be read), then looked
at for the detector's result: white boxes around the three squares (AI on)
or the locked target's box at the blue square's corners (locked), as
stream_look sees them.

Per configuration (picture size, CPUs of the process) it starts the process
pinned with taskset, and measures, in turn, three modes for --seconds each
after --settle seconds: the AI off (cmd 0xA3 {0}), on (0xA3 {1}) and on with
the blue square locked (0xAA with a point on it, as main_job.py selects).
Per window: output frames a second (units that arrived), the process's CPU
in cores (utime + stime of /proc/<pid>/stat over the window), the delay
camera send -> arrival of the unit's last RTP packet (p50, p99), pictures
with the detector's result, camera frames skipped (within the span of those
shown, never shown) and the load average. Rounds go over every
configuration in turn, the modes' order turning from round to round; the
summary takes the medians of the rounds and the ratios AI on / AI off
within the run.

By hand, inside the device sandbox (docs/rtsp.md):

    build/default/tools/devroot/devroot -- /usr/bin/python3 tools/rtsp/road_bench.py \\
        [--sizes 720,1080] [--cores 2,1] [--modes off,on,locked] [--rounds 3] \\
        [--seconds 10] [--settle 3] [--cpus 6,7] [--threads] [--json FILE]

The process runs on the first N CPUs of --cpus (N from --cores); the tool
itself (camera, client, decoder) on the other CPUs it may use.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "clients"))
sys.path.insert(0, os.path.join(SRC, "tools", "models"))

import rtsp_probe  # noqa: E402
import scene  # noqa: E402
import stream_look  # noqa: E402
import viewer_delay  # noqa: E402

FPS = 30
SIZES = {"720": (1280, 720), "1080": (1920, 1080)}
MODES = ("off", "on", "locked")
TARGET = 2          # the blue square
TARGET_SLACK = 12   # pixels a drawn corner may lie from the square's (as the AI stream test)
URL = viewer_delay.URL
CAMERA_NS = viewer_delay.CAMERA_NS
AUD = b"\x00\x00\x00\x01\x09\xf0"  # access unit delimiter before each unit the decoder gets
KEEPALIVE_S = 20    # OPTIONS on the client's connection (the server drops a silent one after 65 s)


def barcode(width, height):
    """The frame counter in the strip above the squares' bands (the scene
    keeps a square's side clear at the top), so that it never hides a square
    from the detector."""
    code = viewer_delay.Barcode(width, height)
    code.y = max(0, (scene.shape_side(width, height) - code.strip_h) // 2) // 2 * 2
    return code


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------
# The client (a process of its own, in the camera's namespace): RTP arrival
# of each access unit on standard output, the units to an ffmpeg decoder
# whose pictures go to the descriptor `out_fd`.

def receive(url, out_fd):
    """Plays `url` (RTP interleaved on TCP) until standard input closes or
    the server ends the stream. Prints "au INDEX TS FIRST LAST BYTES" per
    access unit (monotonic arrival of its first and last packet)."""
    import queue
    dec = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-probesize", "32", "-analyzeduration", "0", "-flags", "low_delay",
         "-f", "h264", "-i", "pipe:0", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"],
        stdin=subprocess.PIPE, stdout=out_fd)
    os.close(out_fd)
    units = queue.Queue()

    def feed():  # the decoder never holds up the socket's reads
        while True:
            au = units.get()
            if au is None:
                break
            try:
                dec.stdin.write(au)
                dec.stdin.flush()
            except (BrokenPipeError, ValueError):
                break
        try:
            dec.stdin.close()
        except OSError:
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    c = rtsp_probe.RtspConnection(url, timeout=30)
    r = c.request("DESCRIBE", headers={"Accept": "application/sdp"})
    if r.status != 200:
        raise SystemExit(f"DESCRIBE answered {r.status}")
    sdp = r.body.decode("latin-1")
    if "H264" not in sdp.upper():
        raise SystemExit("the stream is not H.264")
    base = r.header("content-base", url)
    if c.request("SETUP", url=rtsp_probe.control_url(base, sdp),
                 headers={"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"}).status != 200:
        raise SystemExit("SETUP refused")
    c.cseq += 1
    c.sock.sendall(f"PLAY {base} RTSP/1.0\r\nCSeq: {c.cseq}\r\nSession: {c.session}\r\nRange: npt=0.000-\r\n\r\n"
                   .encode())
    # Standard input closing (the benchmark ends the client) ends the loop.
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), stop.set()), daemon=True).start()
    sock = c.sock
    sock.settimeout(0.5)
    buf = bytearray(c.buf)
    depack = rtsp_probe.Depacketizer()
    index, first, ts_now = 0, None, None
    keepalive = time.monotonic() + KEEPALIVE_S
    out = sys.stdout
    while not stop.is_set():
        now = time.monotonic()
        if now >= keepalive:
            c.cseq += 1
            sock.sendall(f"OPTIONS {base} RTSP/1.0\r\nCSeq: {c.cseq}\r\nSession: {c.session}\r\n\r\n".encode())
            keepalive = now + KEEPALIVE_S
        try:
            data = sock.recv(1 << 20)
        except TimeoutError:
            continue
        arrival = time.monotonic()
        if not data:
            break
        buf += data
        for channel, pkt in rtsp_probe.take_interleaved(buf):
            if channel != 0:  # RTCP, or an RTSP answer (to the keep-alive): skipped
                continue
            p = rtsp_probe.rtp_payload(pkt)
            if p is None:
                continue
            marker, ts, payload = p
            if ts_now is not None and ts != ts_now and depack.au:  # a unit ended without its marker
                _emit(out, units, index, ts_now, first, arrival, depack.take())
                index += 1
                first = None
            if first is None:
                first = arrival
            ts_now = ts
            depack.add(payload)
            if marker:
                _emit(out, units, index, ts, first, arrival, depack.take())
                index += 1
                first = None
    units.put(None)
    feeder.join(timeout=10)
    c.close()
    dec.wait(timeout=30)


def _emit(out, units, index, ts, first, last, au):
    units.put(AUD + au)
    out.write(f"au {index} {ts} {first:.6f} {last:.6f} {len(au)}\n")
    out.flush()


# ---------------------------------------------------------------------------
# The analyser (a process of its own): per decoded picture from standard
# input, the camera picture it shows and what is drawn on it.

def analyse(clip, width, height):
    """Prints "ready" once the clip's loop is decoded, then per picture
    "pic INDEX K HOW WHITE CORNERS": K the loop's picture it shows (HOW:
    "code" from the frame counter, "match" from the picture), WHITE the
    squares with white boxes around them, CORNERS the blue square's corners
    with the target's box."""
    units = viewer_delay.access_units(clip)
    loop = stream_look.Loop(units, width, height, FPS)
    code = barcode(width, height)
    strip = code.strip_mask((height, width))
    print("ready", flush=True)
    k = None
    for j, picture in enumerate(stream_look.read_pictures(sys.stdin.buffer, width, height)):
        c = code.read(stream_look.gray(picture[0]))
        if c is not None and c < len(loop):
            k, how = c, "code"
        else:
            k, how = loop.match(picture[0], k, video_range=True), "match"
        raw = loop.white_squares(k, picture)
        y = picture[0].copy()
        y[strip] = 0
        white = loop.white_squares(k, (y, picture[1], picture[2]))
        bits = lambda v: "".join("1" if b else "0" for b in v)  # noqa: E731
        print(f"pic {j} {k} {how} {bits(white)} {loop.target_corners(k, picture, TARGET, TARGET_SLACK)} {bits(raw)}",
              flush=True)


# ---------------------------------------------------------------------------
# The benchmark.

def cpu_ticks(pid):
    """utime + stime of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    """{thread name: utime + stime} of a process's threads (same names summed)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0) + int(fields[11]) + int(fields[12])
    return out


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))] if v else None


class _Lines:
    """Lines of a child's standard output, parsed in a thread."""

    def __init__(self, stream, on_line):
        self.thread = threading.Thread(target=self._run, args=(stream, on_line), daemon=True)
        self.thread.start()

    @staticmethod
    def _run(stream, on_line):
        for raw in stream:
            on_line(raw.decode(errors="replace").split())


class Road:
    """One process under test at one picture size, pinned to `cpus`, with
    its camera, client and analyser."""

    def __init__(self, width, height, cpus, clip, units, binary, tool_cpus, settle):
        self.width, self.height, self.cpus = width, height, cpus
        self.clip, self.units, self.binary = clip, units, binary
        self.tool_cpus, self.settle = tool_cpus, settle
        self.aus = {}    # index -> (ts, first, last, bytes)
        self.pics = {}   # index -> (k, how, white, corners)
        self.cond = threading.Condition()
        self.mode = None
        self.procs = []
        self.sim = self.ai = self.proc = self.console = None

    def _on_au(self, f):
        if f and f[0] == "au":
            with self.cond:
                self.aus[int(f[1])] = (int(f[2]), float(f[3]), float(f[4]), int(f[5]))
                self.cond.notify_all()

    def _on_pic(self, f):
        with self.cond:
            if f and f[0] == "pic":
                self.pics[int(f[1])] = (int(f[2]), f[3], f[4].count("1"), int(f[5]), f[4], f[6])
            elif f == ["ready"]:
                self.ready = True
            self.cond.notify_all()

    def _wait(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.5))
            return True

    def start(self, console_path):
        from camsim import CameraSim
        from main_job import AiControl
        from clients import UdpClient
        self.camera = viewer_delay.Camera(self.units)
        me = [sys.executable, os.path.abspath(__file__)]
        self.ready = False
        analyser = subprocess.Popen([*me, "--analyse", self.clip, f"{self.width}x{self.height}"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.procs.append(analyser)
        _Lines(analyser.stdout, self._on_pic)
        if not self._wait(lambda: self.ready, 120):
            raise SystemExit("the analyser did not start")
        self.sim = CameraSim(codec=1, width=self.width, height=self.height, stream_interval=1.0 / FPS,
                             stream_source=self.camera, steady=True).start()
        self.console = open(console_path, "wb")
        self.proc = subprocess.Popen(["taskset", "-c", ",".join(map(str, self.cpus)), self.binary], cwd="/",
                                     stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
                                     env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        deadline = time.monotonic() + 60
        while self.ai is None:
            try:
                self.ai = AiControl(self.sim, len(self.units), self.width, self.height)
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit(f"the process did not come up (console: {console_path})")
                time.sleep(0.5)
        with UdpClient() as u:
            u.request(0x0B, b"\x01")
        deadline = time.monotonic() + 60
        while viewer_delay.describe_status() != 200:
            if time.monotonic() > deadline:
                raise SystemExit("no stream offered")
            time.sleep(0.5)
        # The client in the camera's namespace; its decoder writes to the analyser.
        fd = analyser.stdin.fileno()
        client = subprocess.Popen([*CAMERA_NS, *me, "--receive", URL, "--out-fd", str(fd)], pass_fds=(fd,),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        analyser.stdin.close()
        self.procs.insert(0, client)
        _Lines(client.stdout, self._on_au)
        if not self._wait(lambda: len(self.pics) > 0, 60):
            raise SystemExit("the stream showed nothing")

    def set_mode(self, mode):
        """Switches to mode; False when it could not be reached."""
        ai = self.ai
        if self.mode == "locked" and mode == "on":
            ai.release()
        if mode == "off":
            ok = ai.client.request(0xA3, b"\x00", timeout=5).data == b"\x00\x00"
        else:
            stop = threading.Event()
            ok = ai.switch_on(stop, timeout=60)
            if ok and mode == "locked":
                ok = self._lock()
        self.mode = mode
        time.sleep(self.settle)
        self.mark = ai.client.received.mark()
        return ok

    def _lock(self):
        """Selects the blue square until the engine answers that it locked it."""
        ai = self.ai
        from clients import match
        ai.tries = 0
        for _ in range(3 * len(ai.LEADS)):
            mark = ai.client.received.mark()
            ai.select()
            try:
                r = ai.client.received.wait(match(cmd=0xAA), timeout=5, since=mark)
            except TimeoutError:
                continue
            if r.data == b"\x01":
                return True
            time.sleep(0.5)
        return False

    def measure(self, seconds, threads=False, debug=False):
        """One window of `seconds` in the current mode: a dict of figures."""
        from clients import lock_ended
        pid = self.proc.pid
        relocks = 0
        t0, c0 = time.monotonic(), cpu_ticks(pid)
        th0 = thread_ticks(pid) if threads else None
        end = t0 + seconds
        while time.monotonic() < end:
            time.sleep(min(0.2, max(0.0, end - time.monotonic())))
            if self.mode == "locked":
                items = self.ai.client.received.items(self.mark)
                if any(lock_ended(r) for r in items):
                    self.mark = self.ai.client.received.mark()
                    relocks += 1
                    self._lock()
        t1, c1 = time.monotonic(), cpu_ticks(pid)
        th1 = thread_ticks(pid) if threads else None
        load = os.getloadavg()
        hz = os.sysconf("SC_CLK_TCK")
        # What arrived in the window, once decoded and looked at.
        with self.cond:
            inside = sorted(i for i, a in self.aus.items() if t0 <= a[2] < t1)
        self._wait(lambda: all(i in self.pics for i in inside), 60)
        delays, shown, drawn, detected, matched, misaligned = [], set(), 0, 0, 0, 0
        previous = None
        loop = len(self.units)
        with self.cond:
            rows = [(self.aus[i], self.pics.get(i)) for i in inside]
        while True:
            try:
                sent = dict(self.camera.sent)  # the camera's thread adds to it
                break
            except RuntimeError:
                pass
        newest = max(sent) if sent else 0
        for (ts, _, last, _), pic in rows:
            if pic is None:
                previous = None
                continue
            k, how, white, corners, wbits, rawbits = pic
            if debug and (white or corners == 4) and self.mode == "off" or debug and self.mode == "on" and white < 3:
                say(f"    debug {self.mode}: k {k} {how} white {wbits} raw {rawbits} corners {corners}")
            matched += how == "match"
            n = newest - ((newest - 1 - k) % loop)
            while n >= 1 and (n not in sent or sent[n] > last):
                n -= loop
            if n < 1:
                previous = None
                continue
            delays.append(1000.0 * (last - sent[n]))
            shown.add(n)
            drawn += self.mode == "off" and (white > 0 or corners == 4)
            detected += white == 3 if self.mode == "on" else corners == 4 if self.mode == "locked" else 0
            if previous is not None and how == "code":
                pts, pn = previous
                # The stream's time stamps are the camera frames' arrival in
                # the process: their spacing follows the camera's sends
                # unless the picture and the unit were paired wrongly.
                if abs(((ts - pts) % (1 << 32)) / 90000 - (sent[n] - sent[pn])) > 0.5 / FPS:
                    misaligned += 1
            previous = (ts, n) if how == "code" else None
        span = max(shown) - min(shown) + 1 if shown else 0
        out = {
            "fps": len(inside) / (t1 - t0),
            "cores": (c1 - c0) / hz / (t1 - t0),
            "p50": percentile(delays, 0.5),
            "p99": percentile(delays, 0.99),
            "pictures": len(rows),
            "detected": detected,
            "drawn": drawn,
            "skipped": span - len(shown),
            "camera": span,
            "matched": matched,
            "misaligned": misaligned,
            "relocks": relocks,
            "load": load[0],
        }
        if threads:
            per = {name: (th1.get(name, 0) - th0.get(name, 0)) / hz / (t1 - t0) for name in th1}
            out["threads"] = dict(sorted(per.items(), key=lambda kv: -kv[1])[:12])
        return out

    def stop(self):
        if self.ai is not None:
            self.ai.close()
        for p in self.procs:
            if p.stdin:
                try:
                    p.stdin.close()
                except OSError:
                    pass
        if self.proc is not None:
            viewer_delay.interrupt(self.proc, 15)
        for p in self.procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.sim is not None:
            self.sim.stop()
        if self.console is not None:
            self.console.close()


def _fmt(r):
    f = (f"{r['fps']:5.2f} fps  {r['cores']:.2f} cores  delay p50 {_ms(r['p50'])} p99 {_ms(r['p99'])} ms  "
         f"detected {r['detected']}/{r['pictures']}  skipped {r['skipped']}/{r['camera']}  load {r['load']:.1f}")
    extra = [f"{k} {r[k]}" for k in ("drawn", "matched", "misaligned", "relocks") if r[k]]
    return f + ("  (" + ", ".join(extra) + ")" if extra else "")


def _ms(v):
    return f"{v:5.1f}" if v is not None else "    -"


def _median(rows, key):
    vals = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(vals) if vals else None


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--receive":
        ap = argparse.ArgumentParser()
        ap.add_argument("--receive")
        ap.add_argument("--out-fd", type=int)
        a = ap.parse_args()
        return receive(a.receive, a.out_fd)
    if len(sys.argv) > 1 and sys.argv[1] == "--analyse":
        w, h = (int(v) for v in sys.argv[3].split("x"))
        return analyse(sys.argv[2], w, h)

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="720,1080", help="picture sizes: 720 and/or 1080")
    ap.add_argument("--cores", default="2,1", help="how many CPUs the process may use, per configuration")
    ap.add_argument("--modes", default=",".join(MODES), help="off, on, locked")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10.0, help="length of a measuring window")
    ap.add_argument("--settle", type=float, default=3.0, help="seconds after a switch before the window")
    allowed = sorted(os.sched_getaffinity(0))
    ap.add_argument("--cpus", default=",".join(map(str, allowed[-2:])),
                    help="CPUs of the process, the first N used (default: the last two this may use)")
    ap.add_argument("--threads", action="store_true", help="also the CPU of the process's busiest threads")
    ap.add_argument("--json", help="write every window's figures to this file")
    ap.add_argument("--debug", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--binary", default=os.path.join(SRC, "build", "default", "oculon"))
    args = ap.parse_args()
    sizes = [s.strip().rstrip("p") for s in args.sizes.split(",")]
    cores = [int(c) for c in args.cores.split(",")]
    modes = [m.strip() for m in args.modes.split(",")]
    cpus = [int(c) for c in args.cpus.split(",")]
    if any(s not in SIZES for s in sizes) or any(m not in MODES for m in modes) or max(cores) > len(cpus):
        ap.error("sizes 720/1080, modes off/on/locked, and --cpus with as many CPUs as --cores asks")
    tool_cpus = [c for c in allowed if c not in cpus[:max(cores)]] or allowed
    os.sched_setaffinity(0, tool_cpus)

    import provision
    built = os.path.join(SRC, "build", "default", "tools", "models", "root", "app", "models")
    provision.provision("/", archive_dir=built if os.path.exists(built) else None)
    configs = [(s, c) for s in sizes for c in cores]
    results = {}  # (size, cores, mode) -> [window figures]
    with tempfile.TemporaryDirectory() as d:
        clips = {}
        for s in sizes:
            w, h = SIZES[s]
            path = os.path.join(d, f"camera{s}.h264")
            viewer_delay.make_clip(path, w, h, seconds=scene.LOOP_SECONDS, code=barcode(w, h))
            clips[s] = (path, viewer_delay.access_units(path))
        say(f"process on CPUs {cpus[:max(cores)]}, the tool on {tool_cpus}; {args.rounds} rounds of "
            f"{args.seconds:g} s windows; machine load {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        for rnd in range(args.rounds):
            for j in range(len(configs)):
                s, c = configs[(j + rnd) % len(configs)]
                w, h = SIZES[s]
                road = Road(w, h, cpus[:c], clips[s][0], clips[s][1], args.binary, tool_cpus, args.settle)
                try:
                    road.start(os.path.join(d, f"console-{s}-{c}-{rnd}"))
                    order = modes[rnd % len(modes):] + modes[:rnd % len(modes)]
                    for m in order:
                        if not road.set_mode(m):
                            say(f"round {rnd + 1} {s}p {c} core(s) {m}: the mode could not be set")
                            continue
                        r = road.measure(args.seconds, args.threads, args.debug)
                        results.setdefault((s, c, m), []).append(r)
                        say(f"round {rnd + 1}  {s}p  {c} core(s)  {m:6s}  {_fmt(r)}")
                        if args.threads:
                            say("    threads: " + ", ".join(f"{k} {v:.3f}" for k, v in r["threads"].items()))
                finally:
                    road.stop()
    say("")
    say(f"medians of {args.rounds} rounds (fps / cores / delay camera send -> RTP arrival p50 (p99) ms / "
        "pictures with the detector's result / camera frames skipped / load)")
    for s in sizes:
        for c in cores:
            base = results.get((s, c, "off"))
            for m in modes:
                rows = results.get((s, c, m))
                if not rows:
                    continue
                med = {k: _median(rows, k) for k in ("fps", "cores", "p50", "p99", "load")}
                line = (f"{s}p {c} core(s) {m:6s}  {med['fps']:5.2f} / {med['cores']:.2f} / {_ms(med['p50'])} "
                        f"({_ms(med['p99']).strip()}) / {sum(r['detected'] for r in rows)} of "
                        f"{sum(r['pictures'] for r in rows)} / {sum(r['skipped'] for r in rows)} of "
                        f"{sum(r['camera'] for r in rows)} / {med['load']:.1f}")
                if base and m != "off":
                    bc, bp = _median(base, "cores"), _median(base, "p50")
                    if bc and bp and med["p50"] is not None:
                        line += f"   x AI off: cores {med['cores'] / bc:.2f}, p50 {med['p50'] / bp:.2f}"
                say(line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"size": s, "cores": c, "mode": m, "windows": rows} for (s, c, m), rows in results.items()],
                      f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
