"""The AI reports as the camera simulator and the link clients receive
them: the module's link transports run in ai_report_tool, the peers frame
with the independent framing module."""
import contextlib
import os
import queue
import struct
import subprocess
import sys
import threading
import time

import pytest

SRC = os.environ["OCULON_SOURCE_DIR"]
TOOL = os.path.join(os.environ["OCULON_BINARY_DIR"], "tests", "ai", "ai_report_tool")
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "clients"))

from camsim import CameraSim  # noqa: E402
from clients import ExClient, SdkClient, SerialClient, UdpClient  # noqa: E402
from peer import match  # noqa: E402

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

WAIT = 5.0
# The tool's start and its links coming up have no time-out of their own;
# under the sanitizers on a loaded machine they take far longer than an
# answer does. The same bound as the whole-process tests' start.
START_WAIT = 60.0


class Tool:
    """ai_report_tool with its output lines read on a thread of their own, so
    that every wait for an answer is bounded."""

    def __init__(self):
        self.proc = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self._until("READY", START_WAIT)
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            raise

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _until(self, word, timeout=WAIT):
        lines = []
        while True:
            line = self.lines.get(timeout=timeout)
            assert line is not None, "the tool ended"
            if line.startswith(word):
                return lines
            lines.append(line)

    def do(self, command):
        self.proc.stdin.write(command + "\n")
        return self._until("DONE")

    def links(self):
        for line in self.do("links"):
            if line.startswith("LINKS"):
                return [int(v) for v in line.split()[1:]]
        return []

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=WAIT)


def wait_until(pred, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


@pytest.fixture
def peers():
    # Whatever was started is stopped again, also when the set-up fails
    # half-way (the next test needs the camera's port).
    with contextlib.ExitStack() as stack:
        sim = CameraSim().start()
        stack.callback(sim.stop)
        tool = Tool()
        stack.callback(tool.close)
        sdk = stack.enter_context(contextlib.closing(SdkClient(keepalive=2.0)))
        ex = stack.enter_context(contextlib.closing(ExClient(heartbeat=1.0)))
        udp = stack.enter_context(contextlib.closing(UdpClient()))
        serial = stack.enter_context(contextlib.closing(SerialClient()))
        udp.send(0xFF)  # a datagram makes the client the UDP peer
        udp.received.wait(match(cmd=0xFF), timeout=WAIT)
        wait_until(lambda: tool.links() == [1, 1, 1, 1], START_WAIT)
        sim.wait_connections(1, timeout=START_WAIT)
        yield tool, sim, sdk, ex, udp, serial


def test_target_report_on_every_link_by_its_switch(peers):
    tool, sim, sdk, ex, udp, serial = peers
    report = struct.pack("<4H2B", 640, 360, 128, 72, 3, 0)
    marks = {c: c.received.mark() for c in (sim, ex, udp, serial)}
    # Only the UDP switch on: the camera and UDP 37260 get it.
    tool.do("route 1 0 0 0 0 0")
    tool.do("detect " + report.hex())
    r = sim.received.wait(match(cmd=0xAB), timeout=WAIT, since=marks[sim])
    assert r.data == report and not r.need_ack and not r.is_ack
    r = udp.received.wait(match(cmd=0x0A), timeout=WAIT, since=marks[udp])
    assert r.data == report and r.is_ack and not r.need_ack
    # Now TCP 37260 and the serial link: a second report, different bytes.
    second = struct.pack("<4H2B", 0, 0, 0, 0, 3, 2)
    tool.do("route 0 1 1 0 0 0")
    tool.do("detect " + second.hex())
    for c in (ex, serial):
        r = c.received.wait(match(cmd=0x0A), timeout=WAIT, since=marks[c])
        assert r.data == second and r.is_ack   # the first report never came here
    got = sim.received.wait_count(2, match(cmd=0xAB), timeout=WAIT, since=marks[sim])
    assert [g.data for g in got] == [report, second]
    # UDP received only the first one: the next frame it gets is a marker.
    tool.do("route 1 0 0 0 0 0")
    tool.do("detect " + report.hex())
    got = udp.received.wait_count(2, match(cmd=0x0A), timeout=WAIT, since=marks[udp])
    assert [g.data for g in got] == [report, report]


def test_selection_answer_goes_where_it_is_owed_once(peers):
    tool, sim, sdk, ex, udp, serial = peers
    marks = {c: c.received.mark() for c in (sdk, ex, udp, serial)}
    tool.do("route 0 0 0 1 0 1")
    tool.do("select 1")
    r = sdk.received.wait(match(cmd=0xAA), timeout=WAIT, since=marks[sdk])
    assert r.data == b"\x01" and r.is_ack
    for c in (udp, serial):
        r = c.received.wait(match(cmd=0x06), timeout=WAIT, since=marks[c])
        assert r.data == b"\x01" and r.is_ack
    # Paid: a second answer goes to TCP 37260 only (owed there now).
    tool.do("route 0 0 0 0 1 0")
    tool.do("select 0")
    r = ex.received.wait(match(cmd=0x06), timeout=WAIT, since=marks[ex])
    assert r.data == b"\x00"
    assert [g.data for g in sdk.received.wait_count(2, match(cmd=0xAA), timeout=WAIT, since=marks[sdk])] == [
        b"\x01", b"\x00"]
    tool.do("route 1 0 1 0 0 0")
    tool.do("detect " + bytes(10).hex())  # a later frame on the same links
    for c in (udp, serial):
        c.received.wait(match(cmd=0x0A), timeout=WAIT, since=marks[c])
        assert [g.cmd for g in c.received.items(marks[c]) if g.cmd in (0x06, 0x0A)] == [0x06, 0x0A]


def test_tracking_state_statistics_and_auto_focus(peers):
    tool, sim, sdk, ex, udp, serial = peers
    mark_sdk = sdk.received.mark()
    mark_sim = sim.received.mark()
    tool.do("state 1")
    r = sdk.received.wait(match(cmd=0xAC), timeout=WAIT, since=mark_sdk)
    assert r.data == b"\x01" and r.is_ack and not r.need_ack
    tool.do("stats 0 9 1 1 1 8 9")
    r = sdk.received.wait(match(cmd=0xD5), timeout=WAIT, since=mark_sdk)
    assert r.data == bytes([1, 0, 9, 0, 3, 0, 0, 0, 0, 0, 0, 1]) and r.is_ack
    tool.do("focus 1000 500")
    r = sim.received.wait(match(cmd=0x97), timeout=WAIT, since=mark_sim)
    assert r.data == b"\x01" + struct.pack("<HH", 1000, 500) and not r.need_ack and not r.is_ack
