"""Shared by the whole-process link tests: the test peers of tools/ on the
import path, and the real process (oculon_proc.Oculon).

The tests run inside a fresh device sandbox (CTest's launcher): the process
binds 192.168.144.60 and connects the camera at 192.168.144.25:37256, where
the camera simulator listens inside the camera's namespace.
"""
import os
import sys
import time

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "clients"))

from camsim import CameraSim  # noqa: E402,F401
from clients import ExClient, SdkClient, SerialClient, UdpClient  # noqa: E402,F401
from oculon_proc import Oculon  # noqa: E402,F401
from peer import match  # noqa: E402,F401


def wait_until(predicate, timeout):
    """Polls predicate until it holds or timeout seconds have passed; returns
    its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def alive(oculon):
    return oculon.proc.poll() is None


def start():
    """The process, once it reports that it is ready."""
    p = Oculon()
    p.wait_ready()
    return p


def running():
    """A module fixture's body: yields the ready process, then checks that it
    still runs and stops it; the generator returns its exit status."""
    p = start()
    yield p
    assert alive(p), "the process ended during the tests"
    rc, _ = p.stop(timeout=20)
    return rc


def _descendants(pid):
    """Process ids below pid, as this pid namespace numbers them."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])  # field 4, after the command name
        children.setdefault(ppid, []).append(int(name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def start_in_own_sandbox():
    """The process in a device sandbox of its own, nested in the test's, so
    that a reboot ends that sandbox (its devroot exits 0 after printing
    "devroot: reboot requested") and leaves the test running. Returns the
    process (its proc is the inner devroot) and the device process's id
    here; /proc/<id>/ns/net is the inner sandbox's network (the netns of a
    client) and /proc/<id>/root its file system."""
    devroot = os.path.join(os.environ["OCULON_BINARY_DIR"], "tools", "devroot", "devroot")
    p = Oculon(launcher=(devroot, "--"))
    p.wait_ready()
    for pid in _descendants(p.proc.pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0].endswith(b"/oculon"):
                    return p, pid
        except OSError:
            continue
    p.kill()
    raise AssertionError("no device process inside the nested sandbox")
