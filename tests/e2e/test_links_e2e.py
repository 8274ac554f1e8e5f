"""The links of the real process with the camera simulator and the link
clients: when the camera link exists, bridging through it, the small links'
own commands, and peers that fail or vanish."""
import os
import re
import time

import pytest

from links_e2e_util import CameraSim, ExClient, SdkClient, SerialClient, UdpClient, alive, match, running, wait_until
from peer import framing

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

VERSION = b"\x00\x01\x01\x88"


@pytest.fixture
def sim():
    s = CameraSim().start()
    yield s
    s.stop()


@pytest.fixture
def oculon(sim):
    yield from running()


def test_no_client_and_udp_peer_alone_leave_the_camera_alone(sim, oculon):
    time.sleep(2.5)
    assert sim.connections == 0
    u = UdpClient()
    r = u.request(0x01, b"")
    assert r.is_ack and r.data == VERSION
    time.sleep(2.5)
    assert sim.connections == 0
    u.close()


def test_sdk_client_talks_to_the_camera_through_the_module(sim, oculon):
    sim.answers[0x55] = b"pong"
    c = SdkClient(keepalive=5, send_keepalive_now=True)
    sim.wait_connections(1, timeout=3)
    mark = c.received.mark()
    c.send(0x55, b"ping", need_ack=True)
    req = sim.received.wait(match(cmd=0x55), timeout=2)
    assert req.data == b"ping" and req.need_ack and not req.is_ack
    ans = c.received.wait(match(cmd=0x55), timeout=2, since=mark)
    assert ans.data == b"pong" and ans.is_ack
    c.close()
    t = time.monotonic()
    sim.wait_disconnected(timeout=3.5)
    assert time.monotonic() - t <= 3.0


def test_serial_rtsp_enable_holds_the_camera_link(sim, oculon):
    s = SerialClient()
    assert s.request(0xFF, b"any").data == b""          # echo
    assert s.request(0x01, b"").data == VERSION         # version
    mark = s.received.mark()
    s.send(0x00, b"", need_ack=True)                    # heartbeat is TCP 37260 only
    assert s.request(0x0B, b"\x01").data == b"\x01"
    assert [r.cmd for r in s.received.items(mark)] == [0x0B]
    sim.wait_connections(1, timeout=3)
    time.sleep(1.5)
    assert sim.connected
    assert s.request(0x0B, b"\x00").data == b"\x00"
    sim.wait_disconnected(timeout=3)
    s.close()


def test_tcp37260_client_holds_the_camera_link(sim, oculon):
    c = ExClient(heartbeat=2)
    assert c.request(0xFF, b"").is_ack
    assert c.request(0x01, b"").data == VERSION
    sim.wait_connections(1, timeout=3)
    c.close()
    sim.wait_disconnected(timeout=3)


def test_camera_away_then_back_and_camera_dropping_the_link(sim, oculon):
    sim.refuse(True)
    c = SdkClient(keepalive=5, send_keepalive_now=True)
    for i in range(3):
        c.send(0x56, bytes([i]), need_ack=True)
    time.sleep(1.5)
    sim.refuse(False)
    got = sim.received.wait_count(3, match(cmd=0x56), timeout=4)
    assert [r.data for r in got] == [b"\x00", b"\x01", b"\x02"]
    sim.drop()
    t = time.monotonic()
    sim.wait_connections(2, timeout=4)
    assert time.monotonic() - t <= 3.0
    c.close()


def test_vanishing_peers_do_not_end_the_process(sim, oculon):
    sim.set_streaming(True)
    for _ in range(3):
        c = SdkClient(keepalive=0.5, send_keepalive_now=True)
        sim.wait_connected(timeout=3)
        c.send(0x57, bytes(1500), need_ack=True)
        time.sleep(0.3)
        c.abort()
        e = ExClient(heartbeat=0.2)
        e.send(0xFF, bytes(900))
        e.abort()
        time.sleep(0.5)
        assert alive(oculon)
    c = SdkClient(keepalive=5)
    c.send(0x58, b"x", need_ack=True)
    sim.received.wait(match(cmd=0x58), timeout=4)
    c.close()


# Every beginning of a frame the long parser can be made to reject by a
# byte: the second, third, fourth magic byte and the control byte. Repeated
# up to 1 MiB, the noise never gets a frame past its control byte, so the
# frame that follows it is parsed.
NOISE_PIECES = (b"\x55" * 61, b"\x55\x66" * 7, b"\x55\x66\xAA" * 5, b"\x55\x66\xAA\xBB\x04" * 3)
PARSER_LINES = ("1 byte:", "2 byte:", "3 byte:", "ctrl byte:")


def noise(size):
    block = b"".join(NOISE_PIECES)
    return (block * (size // len(block) + 1))[:size]


def test_noise_on_tcp37256_costs_a_few_log_lines_and_holds_nothing(sim, oculon):
    scale = float(os.environ.get("OCULON_TEST_TIMEOUT_SCALE", "1"))
    c = SdkClient(keepalive=5, send_keepalive_now=True)
    assert c.request(0xA2, b"").data in (b"\x00", b"\x01")
    before = len(oculon.lines)
    junk = noise(1 << 20)
    c.send_raw(junk)
    # The socket buffers take the noise at once; the request waits behind it.
    # The parse thread takes 4,096 bytes every 2 ms, so reading 1 MiB takes
    # half a second at the link's own pace; the answer must come within a
    # second beyond that (the keep-alive time-out is 10 s).
    t = time.monotonic()
    assert c.request(0xA2, b"", timeout=10).data in (b"\x00", b"\x01")
    assert time.monotonic() - t <= (1.0 + len(junk) / 4096 * 0.002) * scale

    def parser_lines():
        return [ln for ln in oculon.lines[before:] if any(m in ln for m in PARSER_LINES)]

    def dropped():
        counts = (re.search(r"junk bytes: (\d+), first:", ln) for ln in parser_lines())
        return sum(int(m.group(1)) for m in counts if m)

    # The last line is written before the answer is sent; the console
    # reader may take a moment longer.
    wait_until(lambda: dropped() >= len(junk), 5)
    lines = parser_lines()
    assert dropped() == len(junk), "".join(lines[:20])
    # One line per run of noise: the run ends at the frame, and a run that
    # lasts is reported at most once a second meanwhile.
    assert 1 <= len(lines) <= 3 + 2 * scale, "".join(lines[:20])
    assert " first: 55 55 55 55 55 55 55 55" in lines[0]
    assert len(oculon.lines) - before < 100
    assert alive(oculon)
    c.close()


# Junk interleaved with good frames: each bad piece is rejected by a check
# that logs (a long head whose CRC is wrong; a small frame whose CRC is
# wrong), and each good frame is a request the module answers itself.
INTERLEAVED = 5000


def _long_bad_head():
    bad = bytearray(framing.build_long(0x21, b"", seq=7)[:16])
    bad[12] ^= 0x01
    return bytes(bad), "head crc err:"


def _small_bad_frame():
    bad = bytearray(framing.build_small(0x21, b"", seq=7))
    bad[-1] ^= 0xFF
    return bytes(bad), "check_data :err calc:"


INTERLEAVED_LINKS = {
    "tcp37256": (lambda: SdkClient(keepalive=5, send_keepalive_now=True), 0xA2, _long_bad_head),
    "tcp37260": (lambda: ExClient(heartbeat=2), 0x01, _small_bad_frame),
    "serial": (SerialClient, 0x01, _small_bad_frame),
}


@pytest.mark.parametrize("link", sorted(INTERLEAVED_LINKS))
def test_junk_between_good_frames_costs_a_few_lines_a_second_and_is_counted(sim, oculon, link):
    scale = float(os.environ.get("OCULON_TEST_TIMEOUT_SCALE", "1"))
    make, cmd, bad_piece = INTERLEAVED_LINKS[link]
    c = make()
    c.request(cmd, b"", timeout=5)
    bad, message = bad_piece()
    before = len(oculon.lines)
    mark = c.received.mark()
    stream = b"".join(bad + c.build(cmd, b"", need_ack=True)[0] for _ in range(INTERLEAVED))
    t = time.monotonic()
    c.send_raw(stream)
    # Every good frame is still answered.
    c.received.wait_count(INTERLEAVED, match(cmd=cmd), timeout=60 * scale, since=mark)

    def parser_lines():
        return [ln for ln in oculon.lines[before:] if message in ln]

    def totals():
        dropped = runs = 0
        for ln in parser_lines():
            m = re.search(r"junk bytes: (\d+), first:[0-9a-f ]*(?:, runs: (\d+))?", ln)
            assert m, ln
            dropped += int(m.group(1))
            runs += int(m.group(2) or 1)
        return dropped, runs

    # Every rejected piece is counted: in its own line, or in a later one
    # once the link has used its lines of the second (the last of them once
    # the second has passed, though no byte follows).
    assert wait_until(lambda: totals() == (INTERLEAVED * len(bad), INTERLEAVED), 10 * scale), (
        totals(), "".join(parser_lines()[:20]))
    elapsed = time.monotonic() - t
    lines = parser_lines()
    # A few lines a second (three at most per second on the link), with a
    # generous margin; one line per piece would be thousands.
    assert len(lines) <= 5 * (elapsed + 1), (len(lines), elapsed, "".join(lines[:20]))
    assert any(", runs: " in ln for ln in lines), "".join(lines[:20])
    assert alive(oculon)
    c.close()
