"""Pieces shared by the camera simulator and the link clients: the framing
module, a record of received frames that tests can wait on, and sockets made
inside another network namespace (the camera's, in the device sandbox).

Standard library only; run with Debian's /usr/bin/python3.
"""

import ctypes
import os
import socket
import sys
import threading
import time
from dataclasses import dataclass

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "framing"))

import framing  # noqa: E402  (the independent framing module)

CLONE_NEWNET = 0x40000000


@dataclass(frozen=True)
class Received:
    """One frame a peer received, in arrival order."""
    cmd: int
    data: bytes
    seq: int
    ctrl: int
    conn: int      # connection number (1 = first accepted or made)
    t: float       # time.monotonic() at arrival

    @property
    def need_ack(self):
        return bool(self.ctrl & 1)

    @property
    def is_ack(self):
        return bool(self.ctrl & 2)

    @classmethod
    def of(cls, frame, conn):
        return cls(frame.cmd, frame.data, frame.seq, frame.ctrl, conn, time.monotonic())

    def __str__(self):
        return "conn=%d cmd=0x%02X ctrl=%d seq=%d len=%d data=%s" % (
            self.conn, self.cmd, self.ctrl, self.seq, len(self.data), framing.to_hex(self.data[:64]))


class Recorder:
    """A growing list of items with waiting. mark() gives a position; waits
    from that position see only items that arrived after it."""

    def __init__(self):
        self._cond = threading.Condition()
        self._items = []

    def add(self, item):
        with self._cond:
            self._items.append(item)
            self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self._items)

    def items(self, since=0):
        with self._cond:
            return list(self._items[since:])

    def wait(self, pred=None, timeout=5.0, since=0):
        """The first item from position since on for which pred holds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            i = since
            while True:
                while i < len(self._items):
                    if pred is None or pred(self._items[i]):
                        return self._items[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("nothing matching arrived within %.1f s; got:\n%s" % (
                        timeout, "\n".join(str(x) for x in self._items[since:][-20:])))
                self._cond.wait(left)

    def wait_count(self, n, pred=None, timeout=5.0, since=0):
        """Waits until n items from since on satisfy pred; returns them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [x for x in self._items[since:] if pred is None or pred(x)]
                if len(got) >= n:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("%d of %d items within %.1f s" % (len(got), n, timeout))
                self._cond.wait(left)


def match(cmd=None, is_ack=None):
    """A predicate on Received by command and is-ack bit."""
    def pred(r):
        return (cmd is None or r.cmd == cmd) and (is_ack is None or r.is_ack == is_ack)
    return pred


def socket_in_netns(netns, family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """A socket that lives in the network namespace at path netns (None: this
    thread's own). Made on a short-lived thread that enters the namespace, so
    the rest of the process stays where it is."""
    if not netns:
        return socket.socket(family, kind)
    result = {}

    def enter_and_make():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(netns, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "setns %s: %s" % (netns, os.strerror(err)))
            finally:
                os.close(fd)
            result["sock"] = socket.socket(family, kind)
        except Exception as e:  # handed to the caller
            result["error"] = e

    t = threading.Thread(target=enter_and_make)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["sock"]


def parse_send_item(item):
    """'CMD[:HEX[:ack]]' -> (cmd, data, need_ack); CMD in hex (0x optional)."""
    parts = item.split(":")
    cmd = int(parts[0], 16)
    data = framing.from_hex(parts[1]) if len(parts) > 1 and parts[1] else b""
    need_ack = len(parts) > 2 and parts[2].lower() in ("ack", "1", "need-ack")
    return cmd, data, need_ack
