"""Network settings over TCP 37256 in the real process: 0x74 reads the
20-byte record, 0x75 refuses a netmask other than 255.255.255.0 and accepts
a new module address with an immediate answer, stages it and reboots about
2 s later; a second 0x75 meanwhile goes unanswered. With /app full a change
is answered 0 and changes nothing until it can be saved.

The process runs in a device sandbox of its own, nested in the test's: its
reboot ends that sandbox (the reboot stub records the request and has the
sandbox's init end everything, which then prints "devroot: reboot
requested" and exits 0), while the test lives on to look at the result."""
import os
import socket
import struct
import subprocess
import time

import pytest

from links_e2e_util import ExClient, SdkClient, UdpClient, alive, match, start, start_in_own_sandbox, wait_until
from oculon_proc import fill_file_system

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

# Module address, netmask, gateway, camera address (octets in dotted order),
# then the camera port as a little-endian u32: the defaults.
DEFAULTS = bytes.fromhex("c0a8903c" "ffffff00" "c0a89001" "c0a89019" "88910000")


def record(ip, mask="255.255.255.0", gw="192.168.144.1", cam="192.168.144.25", port=37256):
    return b"".join(socket.inet_aton(a) for a in (ip, mask, gw, cam)) + struct.pack("<I", port)


def test_read_refuse_accept_and_reboot():
    p, pid = start_in_own_sandbox()
    root = f"/proc/{pid}/root"
    c = None
    try:
        c = SdkClient(keepalive=5, send_keepalive_now=True, netns=f"/proc/{pid}/ns/net")

        # 0x74 is answered only when asked for an answer.
        c.send(0x74, b"", need_ack=False)
        r = c.request(0x74, b"")
        assert r.is_ack and r.data == DEFAULTS
        assert len(c.frames(0x74)) == 1

        # A netmask other than 255.255.255.0 is refused and changes nothing.
        r = c.request(0x75, record("192.168.144.61", mask="255.255.0.0"))
        assert r.is_ack and r.data == b"\x00"
        p.wait_for("ip config range error, must is 192.168.144.xxx !")
        assert c.request(0x74, b"").data == DEFAULTS

        # A new module address: answer 1 once the setting is staged, and the
        # device reboots about 2 s later.
        mark = c.received.mark()
        c.send(0x75, record("192.168.144.61"), need_ack=True)
        first = c.received.wait(match(cmd=0x75), timeout=2, since=mark)
        assert first.is_ack and first.data == b"\x01"
        # Pending: dropped without an answer (a refusal would answer 0 at once).
        c.send(0x75, record("192.168.144.62", mask="255.255.0.0"), need_ack=True)
        with open(root + "/app/param.ini.temp") as f:
            assert "192.168.144.61" in f.read()

        assert p.proc.wait(timeout=8) == 0
        ended = time.monotonic()
        assert 1.8 <= ended - first.t <= 4.0
        p.wait_for("devroot: reboot requested")
        assert "reboot ..." in p.console()
        assert [x.data for x in c.frames(0x75, since=mark)] == [b"\x01"]
    finally:
        if c is not None:
            c.close()
        p.kill()


def test_address_kept_when_the_gateway_is_refused():
    """A hand-edited gateway outside the subnet: the route is refused, but
    eth0 carries the stored address, so the record follows it and every
    server binds there."""
    with open("/app/param.ini", "w") as f:
        f.write("[AI_NET_CFG]\nip = 192.168.144.61\ngateway = 10.9.9.1\nnetmask = 255.255.255.0\n"
                "[ClientInfo]\nVideoAddress = 192.168.144.25\nVideoPort = 37256\n"
                "[Local]\nAlphaCode = zh\nGeoCode = CN\n")
    p = start()
    host = "192.168.144.61"
    clients = []
    try:
        p.wait_for("set AI_NET_CFG info fail!")
        c = SdkClient(host=host, keepalive=5, send_keepalive_now=True)
        clients.append(c)
        assert c.request(0x74, b"").data == record(host, gw="10.9.9.1")
        e = ExClient(host=host, heartbeat=2)
        clients.append(e)
        assert e.request(0xFF, b"").is_ack
        u = UdpClient(host=host)
        clients.append(u)
        assert u.request(0xFF, b"").is_ack
        assert alive(p)
        assert "bind:" not in p.console()
    finally:
        for x in clients:
            x.close()
        p.kill()


def _small_app():
    """/app on a tmpfs of 256 KiB holding what the device image holds (its
    log folder on a tmpfs of its own, so that the log does not take the
    room); returns a function that fills /app to the last byte."""
    keys = {}
    for name in os.listdir("/app/cfg/keys"):
        with open(os.path.join("/app/cfg/keys", name), "rb") as f:
            keys[name] = f.read()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", "/app"], check=True)
    os.makedirs("/app/log/raw_log")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/app/log/raw_log"], check=True)
    os.makedirs("/app/cfg/keys")
    for name, data in keys.items():
        path = os.path.join("/app/cfg/keys", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o600)
    return lambda: fill_file_system("/app/filler", 0o600)


def test_unsaved_change_is_answered_zero_and_saved_when_there_is_room():
    fill = _small_app()
    camera_only = record("192.168.144.60", cam="192.168.144.26", port=40000)
    p = start()
    c = None
    try:
        c = SdkClient(keepalive=5, send_keepalive_now=True)
        fill()
        # /app full: refused, the camera in force stays, nothing staged.
        r = c.request(0x75, camera_only)
        assert r.is_ack and r.data == b"\x00"
        p.wait_for("camera settings not staged")
        assert c.request(0x74, b"").data == DEFAULTS
        # An own-address change: one answer 0, no restart.
        mark = c.received.mark()
        r = c.request(0x75, record("192.168.144.61"))
        assert r.data == b"\x00"
        p.wait_for("network settings not staged, no restart")
        assert [x.data for x in c.frames(0x75, since=mark)] == [b"\x00"]
        assert p.console().count("not staged") == 2
        assert not os.path.exists("/app/param.ini.temp")
        assert alive(p)

        # Room again: the same request is saved and in force.
        os.remove("/app/filler")
        r = c.request(0x75, camera_only)
        assert r.data == b"\x01"
        assert c.request(0x74, b"").data == camera_only
        c.close()
        c = None
        rc, _ = p.stop(timeout=20)
        assert rc == 255

        # The next start uses the saved camera address and port.
        p = start()
        c = SdkClient(keepalive=5, send_keepalive_now=True)
        assert c.request(0x74, b"").data == camera_only
    finally:
        if c is not None:
            c.close()
        p.kill()
        subprocess.run(["umount", "-l", "/app"], check=False)
