"""Shared by the whole-process link tests: the real process with its console
captured line by line, and the test peers of tools/ on the import path.

The tests run inside a fresh device sandbox (CTest's launcher): the process
binds 192.168.144.60 and connects the camera at 192.168.144.25:37256, where
the camera simulator listens inside the camera's namespace.
"""
import os
import subprocess
import sys
import threading
import time

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("OCULON_BINARY_DIR", "")
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "clients"))

from camsim import CameraSim  # noqa: E402,F401
from clients import ExClient, SdkClient, SerialClient, UdpClient  # noqa: E402,F401
from peer import match  # noqa: E402,F401


class Process:
    """oculon with line-buffered standard output collected in `lines`."""

    def __init__(self):
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(["stdbuf", "-oL", os.path.join(BIN, "oculon")], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd="/")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()

    def count(self, needle):
        with self._cond:
            return sum(needle in line for line in self.lines)

    def wait_line(self, needle, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(needle in line for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line with %r; last lines:\n%s" % (needle, "".join(self.lines[-30:])))
                self._cond.wait(left)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=2)
        return self.proc.returncode


def wait(predicate, timeout):
    """Polls predicate every 10 ms; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
