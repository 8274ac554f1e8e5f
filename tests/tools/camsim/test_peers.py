"""The test peers on their own: the camera simulator driven by the SDK
client (both speak the long protocol), the TCP 37260 client's heartbeat, and
the simulator in the sandbox's camera namespace."""
import os
import socket
import struct
import sys
import threading
import time

import pytest

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "clients"))

from camsim import CameraSim  # noqa: E402
from clients import ExClient, SdkClient, UdpClient  # noqa: E402
from peer import framing, match  # noqa: E402


@pytest.fixture
def sim():
    s = CameraSim(host="127.0.0.1", port=0, netns=None, codec=1, width=1280, height=720, version=0x04030201)
    s.start()
    yield s
    s.stop()


@pytest.fixture
def module(sim):
    """An SDK client standing in for the module's side of the camera link."""
    c = SdkClient("127.0.0.1", sim.port, keepalive=None, answer_requests=True)
    sim.wait_connections(1, timeout=2)
    yield c
    c.close()


@pytest.mark.parametrize("cmd,expect", [
    (0x80, b"\x00"),
    (0x83, struct.pack("<BBHH", 1, 1, 1280, 720)),
    (0x94, struct.pack("<I", 0x04030201)),
])
def test_queries_are_answered(sim, module, cmd, expect):
    r = module.request(cmd, b"\x01")
    assert r.is_ack and not r.need_ack
    assert r.data == expect
    got = sim.received.wait(match(cmd=cmd), timeout=1)
    assert got.need_ack and got.seq == 1 and got.ctrl == 1


def test_encoding_answer_follows_set_encode_and_requests_without_need_ack_get_none(sim, module):
    sim.set_encode(codec=2, width=1920, height=1080)
    assert module.request(0x83, b"\x01").data == struct.pack("<BBHH", 1, 2, 1920, 1080)
    mark = module.received.mark()
    module.send(0x80, b"\x01", need_ack=False)
    sim.received.wait(lambda r: r.cmd == 0x80 and not r.need_ack, timeout=1)
    with pytest.raises(TimeoutError):
        module.received.wait(match(cmd=0x80), timeout=0.3, since=mark)


def test_stream_starts_when_asked_and_frames_are_numbered(sim, module):
    with pytest.raises(TimeoutError):
        module.wait_frame(0x90, timeout=0.2)
    module.send(0x90, b"\x01", need_ack=True)
    frames = module.received.wait_count(3, match(cmd=0x90), timeout=2)
    for i, f in enumerate(frames, start=1):
        number, zero = struct.unpack_from("<IH", f.data)
        assert (number, zero) == (i, 0)
        assert f.data[6:].startswith(b"FRAME%08d" % i)
    module.send(0x90, b"\x00")
    # The stop has been taken when the simulator answers a later request:
    # frames sent before the stop arrive ahead of that answer.
    module.request(0x94, b"", timeout=5)
    mark = module.received.mark()
    with pytest.raises(TimeoutError):
        module.received.wait(match(cmd=0x90), timeout=0.3, since=mark)


def test_drop_refuse_and_restart(sim, module):
    sim.drop()
    module.wait_closed(timeout=2)
    sim.refuse(True)
    with pytest.raises(ConnectionRefusedError):
        SdkClient("127.0.0.1", sim.port, keepalive=None)
    sim.refuse(False)
    again = SdkClient("127.0.0.1", sim.port, keepalive=None)
    sim.wait_connections(2, timeout=2)
    restart = threading.Thread(target=sim.restart, args=(0.5,))
    restart.start()
    again.wait_closed(timeout=2)
    restart.join(timeout=10)  # listening again once the restart returns
    assert not restart.is_alive()
    third = SdkClient("127.0.0.1", sim.port, keepalive=None)
    sim.wait_connections(3, timeout=2)
    assert third.request(0x80, b"\x01").is_ack
    again.close()
    third.close()


def test_stall_holds_answers_until_resumed(sim, module):
    sim.stall(True)
    mark = module.received.mark()
    module.send(0x94, b"", need_ack=True)
    with pytest.raises(TimeoutError):
        module.received.wait(match(cmd=0x94), timeout=0.4, since=mark)
    sim.stall(False)
    assert module.received.wait(match(cmd=0x94), timeout=2, since=mark).data == struct.pack("<I", 0x04030201)


def test_corrupt_breaks_exactly_the_next_frames(sim, module):
    sim.corrupt(1)
    mark = module.received.mark()
    module.send(0x80, b"\x01", need_ack=True)
    module.send(0x94, b"", need_ack=True)
    r = module.received.wait(match(cmd=0x94), timeout=2, since=mark)
    assert [x.cmd for x in module.received.items(mark)] == [0x94]
    assert module.rx_errors == ["pack crc"]
    assert r.is_ack


def test_sdk_client_answers_time_and_locale_requests(sim, module):
    module.time_answer = __import__("datetime").datetime(2031, 2, 3, 4, 5, 6)
    module.locale = ("DE", "deu")
    sim.send(0x91, b"", need_ack=True)
    sim.send(0xF0, b"", need_ack=True)
    t = sim.received.wait(match(cmd=0x91), timeout=2)
    loc = sim.received.wait(match(cmd=0xF0), timeout=2)
    assert t.is_ack and t.data == struct.pack("<HBBBBB", 2031, 2, 3, 4, 5, 6)
    assert loc.is_ack and loc.data == b"\x00DEdeu"


def test_keepalive_and_heartbeat_periods():
    """Both periodic clients send on their period, against plain listening
    sockets: the test waits for a number of frames and checks that none came
    early (a late one only means a slow machine)."""
    listeners = []
    for _ in range(2):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        listeners.append(s)
    t0 = time.monotonic()
    sdk = SdkClient("127.0.0.1", listeners[0].getsockname()[1], keepalive=0.3, send_keepalive_now=True)
    ex = ExClient("127.0.0.1", listeners[1].getsockname()[1], heartbeat=0.3)
    conns = [s.accept()[0] for s in listeners]
    want = 4
    parse = (framing.parse_long, framing.parse_small)
    data = [b"", b""]
    deadline = time.monotonic() + 20
    while min(len(parse[i](data[i])) for i in range(2)) < want and time.monotonic() < deadline:
        for i, c in enumerate(conns):
            c.settimeout(0.05)
            try:
                data[i] += c.recv(4096)
            except socket.timeout:
                pass
    sdk.close()
    ex.close()
    periods = (time.monotonic() - t0) / 0.3
    for c in conns:
        c.close()
    for s in listeners:
        s.close()
    keepalives = framing.parse_long(data[0])
    heartbeats = framing.parse_small(data[1])
    assert len(keepalives) >= want and len(heartbeats) >= want
    assert {(f.cmd, f.data, f.need_ack) for f in keepalives} == {(0x80, b"\x01", True)}
    assert {f.cmd for f in heartbeats} == {0x00}
    assert [f.seq for f in heartbeats] == list(range(1, len(heartbeats) + 1))
    # Never faster than the period: a keep-alive at once and one per period,
    # a heartbeat per period.
    assert len(keepalives) <= periods + 1
    assert len(heartbeats) <= periods


def test_udp_client_records_every_datagram_with_its_sender():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    u = UdpClient("127.0.0.1", s.getsockname()[1])
    u.send(0x01, b"", need_ack=True)
    data, peer = s.recvfrom(2048)
    assert framing.parse_small(data)[0].cmd == 0x01
    s.sendto(framing.build_small(0x01, b"\x00\x01\x01\x88", seq=1, is_ack=True), peer)
    s.sendto(b"", peer)
    assert u.wait_frame(0x01, timeout=2).data == b"\x00\x01\x01\x88"
    u.datagrams.wait_count(2, timeout=2)
    assert [d for d, _ in u.datagrams.items()][1] == b""
    u.close()
    s.close()


@pytest.mark.skipif(not os.environ.get("DEVROOT_CAMERA_NETNS"), reason="needs the device sandbox")
def test_simulator_listens_in_the_camera_namespace():
    with CameraSim() as cam:
        # Reachable over eth0 from this namespace, not on this namespace's loopback.
        c = SdkClient("192.168.144.25", 37256, keepalive=None)
        assert c.request(0x94, b"").data == struct.pack("<I", 0x01020304)
        c.close()
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", 37256), timeout=1)
        assert cam.connections == 1
