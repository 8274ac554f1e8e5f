"""Shared by the RTSP stream tests: clips made with ffmpeg, the clip server
(tests/rtsp/rtsp_clip_server: the server and media of rtsp/ fed with clips in
place of the encoder), and real clients (ffprobe, ffmpeg, tools/rtsp's probe)
run in the camera's network namespace, so that every packet crosses eth0.
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time

SOURCE_DIR = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("OCULON_BINARY_DIR", "")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "rtsp"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "camsim"))

import rtsp_probe  # noqa: E402
import scene  # noqa: E402

CAMERA_NS = ["nsenter", "--net=/run/devroot/camera.netns"]
HOST = "192.168.144.60"
URL = f"rtsp://{HOST}/video0"
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def make_clip(path, codec, width, height, frames=45, rate=30):
    """An Annex-B clip of the camera scene (tools/camsim/scene.py) with an AUD before every access
    unit and the parameter sets at every IDR (GOP 30), at the streaming
    encoder's 1,536 kbit/s."""
    if os.path.exists(path):
        return path
    if codec == "264":
        enc = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
               "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"]
    else:
        enc = ["-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
               "-x265-params", "repeat-headers=1:log-level=error", "-bsf:v", "hevc_metadata=aud=insert", "-f", "hevc"]
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", *scene.ffmpeg_input(width, height, rate),
         "-frames:v", str(frames), "-pix_fmt", "yuv420p", "-b:v", "1536k", "-maxrate", "1536k", "-bufsize", "3M",
         *enc, path],
        check=True, timeout=60)
    return path


class ClipServer:
    """The clip server with its output read line by line in the background."""

    def __init__(self, codec="264", port=554, buffer=None, env=None, stamped=False):
        args = [os.path.join(BINARY_DIR, "tests", "rtsp", "rtsp_clip_server"), "--codec", codec, "--port", str(port)]
        if buffer is not None:
            args += ["--buffer", str(buffer)]
        if stamped:
            args += ["--stamped", "1"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.lines = queue.Queue()
        self.events = []  # "stream opened" / "stream closed" / "held" with their monotonic time
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()
        line = self.next_line(15)
        assert line == f"ready {port}", line

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("stream ") or line == "held":
                self.events.append((line, time.monotonic()))
            else:
                self.lines.put(line)

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line)

    def count(self, name):
        """How often the event ("stream opened", "held", ...) happened so far."""
        return sum(1 for e, _ in self.events if e == name)

    def opened(self):
        """How often the server opened the stream so far."""
        return self.count("stream opened")

    def wait_event(self, name, count=1, timeout=30):
        """Waits until the event ("stream opened", ...) happened count times."""
        deadline = time.monotonic() + timeout
        while self.count(name) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {name!r} within {timeout} s: {self.events}")
            time.sleep(0.01)

    def next_line(self, timeout=10):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no answer from the clip server; stderr:\n" + "".join(self.stderr[-20:]))

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.next_line()
        assert answer == "ok", f"{line}: {answer}"

    def quit(self):
        """Stops the server; the milliseconds it took to stop."""
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        line = self.next_line(30)
        assert line.startswith("stopped in "), line
        self.proc.wait(timeout=10)
        return int(line.split()[2])

    def close(self):
        """Stops the server if it still runs; a sanitizer's report fails."""
        if self.proc.poll() is None:
            try:
                self.quit()
            except (AssertionError, OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._err_reader.join(timeout=30)  # standard error to its end
        report = "".join(self.stderr)
        assert "Sanitizer" not in report, report[-3000:]


def run(args, timeout=30, camera=True):
    """Runs a client (in the camera's namespace by default)."""
    return subprocess.run((CAMERA_NS if camera else []) + args, capture_output=True, text=True, timeout=timeout)


REFUSED = ("503 Service Unavailable", "DESCRIBE answered 503")
REFUSED_RETRY_S = 60


def run_client(args, timeout=30, on_line=None, binary=False):
    """Runs a client of the stream again while the server refuses its
    DESCRIBE with 503: a media that meets no key frame within 5 s (a slow
    machine) is refused, and the next DESCRIBE prepares another. on_line:
    called with each line of the client's standard output as it comes.
    binary: the standard output as bytes. With either, a client still
    running after timeout is killed and what it wrote is returned (return
    code -SIGKILL); otherwise the time-out raises."""
    deadline = time.monotonic() + REFUSED_RETRY_S
    while True:
        if on_line is None and not binary:
            r = run(args, timeout=timeout)
        else:
            r = _run_killed_after(args, timeout, on_line, binary)
        if r.returncode == 0 or not any(t in r.stderr for t in REFUSED) or time.monotonic() > deadline:
            return r


def _run_killed_after(args, timeout, on_line, binary):
    """run() with the client killed after timeout; its standard output read
    line by line as it comes (on_line), or whole (as bytes when binary);
    its error text always as text."""
    proc = subprocess.Popen(CAMERA_NS + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = []
    err_reader = threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True)
    err_reader.start()
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    try:
        if on_line is None:
            out = proc.stdout.read()
        else:
            lines = []
            for line in proc.stdout:
                lines.append(line)
                on_line(line.decode(errors="replace"))
            out = b"".join(lines)
        proc.wait()
    finally:
        timer.cancel()
    err_reader.join(timeout=10)
    return subprocess.CompletedProcess(args, proc.returncode, out if binary else out.decode(errors="replace"),
                                       b"".join(err).decode(errors="replace"))


def ffprobe(url=URL, transport="tcp"):
    """codec_name, width, height and time_base of the first stream."""
    r = run_client(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                    "stream=codec_name,width,height,time_base", "-of", "json", url])
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["streams"][0]


def ffmpeg_decode(seconds=None, transport="udp", url=URL, frames=None, timeout=90, playing=None):
    """Decodes `seconds` of the stream, or its first `frames` pictures however
    long they take (within timeout): (return code, error text, frames).
    playing: an event set once the first picture is decoded, so that another
    client can join only after this one plays (a client joining a shared
    stream between two key frames meets pictures whose references it never
    had, and the decoder says so). Over UDP the error text also holds
    ffmpeg's word of packets lost on the way ("RTP: missed N packets")."""
    limit = ["-frames:v", str(frames)] if frames is not None else ["-t", str(seconds)]
    udp = transport == "udp"
    args = ["ffmpeg", "-nostdin", "-v", "level+warning" if udp else "error", "-rtsp_transport", transport,
            "-i", url] + limit + ["-flush_packets", "1", "-f", "framecrc", "-"]

    def on_line(line):
        if not line.startswith("#"):
            playing.set()

    r = run_client(args, timeout=(seconds or 0) + timeout, on_line=None if playing is None else on_line)
    frames = sum(1 for line in r.stdout.splitlines() if line and not line.startswith("#"))
    err = r.stderr.strip()
    if udp:
        # The errors, and of the warnings only the lost packets.
        err = "\n".join(line.replace(" [error]", "") for line in err.splitlines()
                        if "[warning]" not in line or PACKETS_LOST in line)
    return r.returncode, err, frames


# What ffmpeg's decoders say of the pictures before the first key frame when
# they join a shared stream that already plays: their references were sent
# before the client joined.
LATE_JOIN_ERRORS = ("Missing reference picture", "decode_slice_header error", "Could not find ref with POC",
                    "Error constructing the frame RPS", "co located POCs unavailable", "error while decoding MB",
                    "concealing")


# ffmpeg's warning when packets of an RTP stream over UDP never came.
PACKETS_LOST = "RTP: missed"


def late_join_or_loss_errors_only(err):
    """Whether every line of a decoder's error text is one a client that
    joined between two key frames gets (an empty text is); or, once ffmpeg
    says that packets over UDP were lost on the way, whatever the pictures
    that needed them made the decoder say."""
    if PACKETS_LOST in err:
        return True
    return all(any(e in line for e in LATE_JOIN_ERRORS) for line in err.splitlines() if line.strip())


def probe(seconds=3.0, tcp=False, url=URL, markers=None, reports=None):
    """Plays the stream with tools/rtsp/rtsp_probe.py in the camera's
    namespace and returns its JSON record. With markers (access units) and/or
    reports (RTCP sender reports) it plays until that many arrived, seconds
    being the bound."""
    until = []
    if markers is not None:
        until += ["--markers", str(markers)]
    if reports is not None:
        until += ["--reports", str(reports)]
    r = run_client(["/usr/bin/python3", os.path.join(SOURCE_DIR, "tools", "rtsp", "rtsp_probe.py"), url,
                    "--seconds", str(seconds), "--json"] + (["--tcp"] if tcp else []) + until, timeout=seconds + 30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def in_parallel(*calls):
    """Runs the calls at once; their results in order (the first exception
    raised by any is raised here)."""
    results = [None] * len(calls)
    errors = []

    def go(i, fn):
        try:
            results[i] = fn()
        except BaseException as e:  # noqa: B902 - handed to the caller
            errors.append(e)

    threads = [threading.Thread(target=go, args=(i, fn)) for i, fn in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results
