"""The camera link's commands and the bridge in the real process, with the
camera simulator and a TCP 37256 client: the video request that follows an
encoding report, what the client gets of the camera's frames and the camera
of the client's, and the camera's answers that wait for the next client
while the link is held by a TCP 37260 client or by rtsp_enable over UDP.

One process serves every case; the first test must see the process's first
encoding report, so the tests run in file order."""
import os
import struct
import time

import pytest

from links_e2e_util import CameraSim, ExClient, SdkClient, UdpClient, match, running

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

RECORD_STATUS = b"\x02\x07"       # the camera's 0x80 answer
CAMERA_VERSION = 0x01020304       # 04 03 02 01 on the wire
QUERY_PERIOD_83 = 3.0             # the module's 0x83 query


@pytest.fixture(scope="module")
def sim():
    s = CameraSim(codec=1, width=1280, height=720, version=CAMERA_VERSION, record_status=RECORD_STATUS).start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def oculon(sim):
    yield from running()


def consecutive(seqs):
    return seqs == list(range(seqs[0], seqs[0] + len(seqs)))


def test_video_request_and_bridging_with_a_client(sim, oculon):
    with SdkClient(keepalive=5, send_keepalive_now=True) as c:
        sim.wait_connections(1, timeout=3)

        # The first encoding report (H.264, 1280 x 720) switches the codec
        # and asks for video: 0x90 {1}, need-ack, unnumbered (seq 0), before
        # the next report.
        first = sim.received.wait(match(cmd=0x83), timeout=QUERY_PERIOD_83 + 2)
        req = sim.stream_requests.wait(timeout=2)
        assert (req.data, req.ctrl, req.seq) == (b"\x01", 1, 0)
        assert [r.t for r in sim.frames(0x83) if r.t < req.t] == [first.t]
        oculon.wait_for("change ai vdec type [265] -> [96]")
        report = c.received.wait(match(cmd=0x83), timeout=2)
        assert report.is_ack and report.data == struct.pack("<BBHH", 1, 1, 1280, 720)

        # The camera's answer to the module's 0x80 reaches the client as an
        # answer; the client's own 0x80 stays in the module.
        ans = c.received.wait(match(cmd=0x80), timeout=2)
        assert ans.is_ack and not ans.need_ack and ans.data == RECORD_STATUS
        c.send(0x80, b"\x07", need_ack=True)

        # A command the module has no row for, without need-ack: to the
        # camera with need-ack 0, is-ack 0 and the camera link's own number.
        c.send(0x42, b"\x0a\x0b\x0c", need_ack=False, seq=0x4242)
        fwd = sim.received.wait(match(cmd=0x42), timeout=2)
        assert (fwd.data, fwd.ctrl) == (b"\x0a\x0b\x0c", 0)
        assert fwd.seq != 0x4242

        # The camera's version, extended with the module's.
        mark = c.received.mark()
        c.send(0x94, b"", need_ack=True)
        asked = sim.received.wait(match(cmd=0x94), timeout=2)
        assert asked.need_ack and not asked.is_ack
        ver = c.received.wait(match(cmd=0x94), timeout=2, since=mark)
        assert ver.is_ack and ver.data == bytes.fromhex("04 03 02 01 00 01 01 88")

        # The camera streams since the request; none of it reaches the client.
        deadline = time.monotonic() + 3
        while sim.sent_stream < 25 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sim.sent_stream >= 25
        time.sleep(0.2)
        assert c.frames(0x90) == []

        # Each link numbers its own frames.
        assert consecutive([r.seq for r in c.received.items()])
        assert consecutive([r.seq for r in sim.received.items() if r.cmd != 0x90])
        assert not [r for r in sim.frames(0x80) if r.data == b"\x07"]
        assert c.rx_errors == [] and sim.rx_errors == []

        # A picture larger than 1920 x 1080 gets no video request.
        sim.set_encode(width=3840, height=2160)
        mark = sim.received.mark()
        big = sim.received.wait(match(cmd=0x83), timeout=QUERY_PERIOD_83 + 1, since=mark)
        time.sleep(1.0)  # a request follows its report within milliseconds
        assert [r for r in sim.stream_requests.items() if r.t > big.t] == []
        sim.set_streaming(False)


def queue_while_no_client(sim, frames):
    """With the camera link held and no TCP 37256 client: lets the module's
    0x80 queries be answered for a while, then has the camera send frames
    (cmd, data) that no camera handler takes. Returns how many 0x80 answers
    went out before those frames."""
    sim.wait_connected(timeout=3)
    mark = sim.received.mark()
    sim.received.wait_count(3, match(cmd=0x80), timeout=3, since=mark)
    answered = len(sim.frames(0x80, since=mark)) - 1  # the newest answer may be on its way
    for cmd, data in frames:
        sim.send(cmd, data)
    time.sleep(0.5)
    return answered


def next_client_gets(expected, answered):
    """A new TCP 37256 client gets the queued frames, whole and in order:
    the 0x80 answers, then the frames expected (cmd, data)."""
    with SdkClient(keepalive=5, send_keepalive_now=True) as c:
        last = c.received.wait(match(cmd=expected[-1][0]), timeout=2)
        queued = [r for r in c.received.items() if r.t <= last.t]
        bridged = [r for r in queued if r.cmd != 0x80 and r.cmd not in (0x91, 0xF0, 0x83)]
        assert [(r.cmd, r.data) for r in bridged] == expected
        assert all(r.is_ack and not r.need_ack for r in bridged)
        first = queued.index(bridged[0])
        answers = [r for r in queued[:first] if r.cmd == 0x80]
        assert len(answers) >= answered
        assert all(r.is_ack and r.data == RECORD_STATUS for r in answers)
        assert c.rx_errors == []


def test_answers_wait_for_the_next_client(sim, oculon):
    sim.wait_disconnected(timeout=4)  # no holder left from an earlier test

    with UdpClient() as u:
        # Held by a TCP 37260 client. Three big frames fill most of transmit
        # ring 0; the fourth does not fit and is left out whole; a small one
        # after it still fits.
        big = [(0x57, bytes([0x10 + i]) * 60000) for i in range(4)]
        with ExClient(heartbeat=2):
            answered = queue_while_no_client(sim, big + [(0x58, b"end")])
            next_client_gets(big[:3] + [(0x58, b"end")], answered)
            oculon.wait_for("real_len,len:0 60020")
            # rtsp_enable over UDP 37260 takes over before the client leaves.
            assert u.request(0x0B, b"\x01").data == b"\x01"

        # Held by rtsp_enable alone.
        conn = sim.connections
        answered = queue_while_no_client(sim, [(0x59, bytes(range(256)) * 12)])
        next_client_gets([(0x59, bytes(range(256)) * 12)], answered)
        assert sim.connections == conn and sim.connected
        assert u.request(0x0B, b"\x00").data == b"\x00"
