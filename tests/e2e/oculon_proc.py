"""Runs the real Oculon process inside the device sandbox for whole-process tests.

The test itself already runs inside a fresh device root (the CTest launcher),
so the process sees the device's paths, eth0 and /dev/ttyAMA4.
"""
import os
import re
import signal
import subprocess
import threading
import time

BINARY_DIR = os.environ.get("OCULON_BINARY_DIR", "")
LOG_FILE = "/app/log/raw_log/ai.log"
# Bound for the start-up lines: the process has no start-up time-out of its
# own, and with the AI provisioned it unpacks the models and loads them
# before it is ready; a sanitizer build takes many times longer than a
# release one.
READY_TIMEOUT = 60.0
# Tests that aim at a moving target on the annotated stream need the road
# near real time; under ThreadSanitizer it gives well under a picture a
# second with seconds of latency, so they skip there (the engine's threads
# are race-checked by its own tests).
NEEDS_REAL_TIME_AI = dict(
    condition=os.environ.get("OCULON_SANITIZER") == "thread",
    reason="the annotated road under ThreadSanitizer is far slower than the camera")
# Locking and following a moving target needs more: under AddressSanitizer
# the annotated road on two cores gave 0.6 pictures a second at 1280 x 720
# with 3.5 s of latency (ai_pipeline_bench), and the lock never held long
# enough to read a plate.
LOCKS_A_MOVING_TARGET = dict(
    condition=os.environ.get("OCULON_SANITIZER") in ("address", "thread"),
    reason="under the sanitizers the annotated road is far too slow to follow a moving target")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class Oculon:
    """The process with its console captured line by line. launcher: a
    command line put in front of the binary (for example a device sandbox of
    its own); proc is then the launcher's process."""

    def __init__(self, launcher=()):
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            [*launcher, os.path.join(BINARY_DIR, "oculon")],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            cwd="/",
            env={"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")},
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", "replace")
            with self._cond:
                self.lines.append(text)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_ready(self):
        return self.wait_for("is ready for operation", READY_TIMEOUT)

    def mark(self):
        """How many console lines have come so far: a wait_for since it
        looks only at the lines that come later."""
        with self._cond:
            return len(self.lines)

    def wait_for(self, needle, timeout=10.0, since=0):
        """Waits until a console line (from line number since on) contains
        needle; returns that line."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[since:]:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line with {needle!r}; console:\n" + "".join(self.lines[-50:]))
                self._cond.wait(min(left, 0.1))

    def console(self):
        with self._cond:
            return "".join(self.lines)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Sends sig and returns (exit status, seconds until the process ended)."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=timeout)
        elapsed = time.monotonic() - start
        self._reader.join(timeout=2)
        return rc, elapsed

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def wait_for_file_text(path, needle, timeout=5.0):
    """Waits until the file at path contains needle (the logger writes the
    console first, then the file)."""
    deadline = time.monotonic() + timeout
    text = ""
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if needle in text:
            return text
        time.sleep(0.05)
    raise AssertionError(f"{path} has no {needle!r}; it holds:\n{text[-2000:]}")


def fill_file_system(path, mode=0o644):
    """Writes the file at path until its file system has no room left."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


def plain(text):
    """The text without colour codes."""
    return ANSI.sub("", text)
