"""Shared by the whole-process link tests: the test peers of tools/ on the
import path, and the real process (oculon_proc.Oculon).

The tests run inside a fresh device sandbox (CTest's launcher): the process
binds 192.168.144.60 and connects the camera at 192.168.144.25:37256, where
the camera simulator listens inside the camera's namespace.
"""
import os
import sys

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "clients"))

from camsim import CameraSim  # noqa: E402,F401
from clients import ExClient, SdkClient, SerialClient, UdpClient  # noqa: E402,F401
from oculon_proc import Oculon  # noqa: E402,F401
from peer import match  # noqa: E402,F401


def alive(oculon):
    return oculon.proc.poll() is None


def start():
    """The process, once it reports that it is ready."""
    p = Oculon()
    p.wait_for("is ready for operation")
    return p
