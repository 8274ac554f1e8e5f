"""The AI commands of the TCP 37256 client and of the small links in the real
process, with the camera simulator and the link clients. The device root
holds no models, so the AI engine never finishes its set-up and the commands
answer as before it (switch state 0 status 0, selection 7, no class answer);
the threshold, the short requests and the pseudo colour behave as with a
running engine (tests/e2e/test_ai_stream_e2e.py runs the engine).

Each table row: request command, data, need-ack, expected answer data (None:
no answer). The absence of an answer is checked after a later request on the
same link has been answered (links keep order)."""
import os

import pytest

from links_e2e_util import CameraSim, SdkClient, SerialClient, UdpClient, match, running

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

TCP_37256 = [
    (0xA2, b"", True, b"\x00"),                  # AI off
    (0xA2, b"", False, None),
    (0xA3, b"\x01", True, b"\x00\x00"),          # AI not set up: state 0, status 0
    (0xA3, b"\x01", False, None),
    (0xA3, b"", False, b"\x00"),                 # without data: answered even without need-ack
    (0xAA, b"\x01\x0a\x00\x14", False, b"\x04"),  # under 5 bytes
    (0xAA, b"\x01\x0a\x00\x14\x00", True, b"\x07"),  # 5 bytes: a point, AI not started
    (0xAC, b"", False, b"\x01"),                 # not tracking
    (0xAD, b"\x2c\x01", True, b"\x2c\x01"),      # 300
    (0xAD, b"\x32\x00", True, b"\x2c\x01"),      # 50 changes nothing
    (0xAD, b"\x58\x02", False, None),            # 600 without need-ack: set, not answered
    (0xAD, b"", True, b"\x58\x02"),
    (0xA9, b"", False, b"\x00"),
    (0xA9, b"\x02", False, b"\x00"),             # infrared only in picture mode
    (0xAE, b"\x05", False, b"\x00\x06\x00"),     # user model not loaded
    (0xD5, b"\x01", True, None),                 # AI not started: no answer
    (0xD5, b"\x02\x05\x01", True, None),         # count above the bytes sent
    (0xF1, b"\x00\x01\x00", True, None),         # model management refused
    (0xF1, b"", True, None),
]

SMALL = [
    (0x03, b"", True, b"\x00"),
    (0x03, b"", False, None),
    (0x04, b"\x01", True, b"\x00\x00"),
    (0x04, b"\x00", False, None),
    (0x04, b"", False, b"\x00"),
    (0x05, b"", False, b"\x00"),
    (0x06, b"\x01\x02\x03", False, b"\x04"),
    (0x06, b"\x01\x0a\x00\x14\x00\x00\x00", False, b"\x07"),  # 7 bytes, AI not started
    (0x08, b"", False, b"\x02"),                 # AI off
    (0x09, b"\x01", False, b"\x01"),
    (0x09, b"\x02", True, None),                 # above 1: ignored
    (0x09, b"", True, None),
    (0x09, b"\x00", False, b"\x00"),
]


@pytest.fixture(scope="module")
def sim():
    s = CameraSim().start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def oculon(sim):
    yield from running()


def run_table(client, table, fence_cmd):
    """Each row's answers, fenced by a request that is always answered."""
    for cmd, data, ack, want in table:
        mark = client.received.mark()
        client.send(cmd, data, need_ack=ack)
        client.request(fence_cmd, b"")
        got = [r.data for r in client.received.items(mark) if r.cmd == cmd]
        assert got == ([] if want is None else [want]), (hex(cmd), data, ack)
        # The answers to the row and to the fence are answer frames; frames
        # the camera sends of its own accord (bridged to this client) may
        # arrive in between and are not the row's.
        assert all(r.is_ack and not r.need_ack for r in client.received.items(mark) if r.cmd in (cmd, fence_cmd))


def test_tcp37256_table(sim, oculon):
    with SdkClient(keepalive=5, send_keepalive_now=True) as c:
        sim.wait_connections(1, timeout=3)
        run_table(c, TCP_37256, fence_cmd=0xAF)
        # None of these rows reaches the camera (the AI engine's own report
        # of its off state, 0xA3 {0}, comes from its set-up).
        assert not [r for r in sim.received.items() if r.cmd in {cmd for cmd, _, _, _ in TCP_37256}
                    and not (r.cmd == 0xA3 and r.data == b"\x00")]


def test_tcp37256_threshold_sweep(sim, oculon):
    with SdkClient(keepalive=5, send_keepalive_now=True) as c:
        for v in range(100, 951):
            raw = v.to_bytes(2, "little")
            assert c.request(0xAD, raw).data == raw, v
        c.request(0xAD, (600).to_bytes(2, "little"))


def test_pseudo_colour_goes_to_the_camera_as_one_byte(sim, oculon):
    with SdkClient(keepalive=5, send_keepalive_now=True) as c:
        sim.wait_connections(1, timeout=3)
        mark = sim.received.mark()
        c.send(0xA5, b"\x01\x02\x03", need_ack=False)
        c.send(0xA5, b"", need_ack=True)          # without data: nothing recorded or sent
        c.send(0x55, b"fence", need_ack=False)    # bridged, after both
        sim.received.wait(match(cmd=0x55), timeout=3, since=mark)
        sent = [r for r in sim.received.items(mark) if r.cmd == 0xA5]
        assert [(r.data, r.need_ack, r.is_ack) for r in sent] == [(b"\x01", True, False)]
        c.send(0xA5, b"\x00", need_ack=False)


def test_udp_table(sim, oculon):
    u = UdpClient()
    try:
        run_table(u, SMALL, fence_cmd=0x01)
    finally:
        u.close()


def test_serial_table(sim, oculon):
    s = SerialClient()
    try:
        run_table(s, SMALL, fence_cmd=0x01)
    finally:
        s.close()
