"""Runs on the host: a sandbox that writes every device path, creates the
product's System V objects, changes its network and hostname, and ends by
reboot, by SIGTERM or by SIGKILL of devroot, leaves the host unchanged."""
import os
import signal
import socket
import subprocess
import time

DEVROOT = os.path.join(os.environ["OCULON_BINARY_DIR"], "tools", "devroot", "devroot")
VM = ["dirty_ratio", "dirty_background_ratio", "dirty_expire_centisecs", "dirty_writeback_centisecs"]

# Everything the product does to the machine, done inside the sandbox.
DEVICE_WORK = r"""
set -e
echo data > /mnt/devroot-leak-probe
mkdir -p /run/ai /app/log/raw_log/x
for f in drop_caches dirty_ratio dirty_background_ratio dirty_expire_centisecs dirty_writeback_centisecs; do
  echo 3 > /proc/sys/vm/$f
done
/usr/bin/python3 -c '
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
IPC_CREAT = 0o1000
assert libc.semget(0x19910612, 1, IPC_CREAT | 0o666) >= 0, ctypes.get_errno()
assert libc.msgget(0x5555, IPC_CREAT | 0o666) >= 0, ctypes.get_errno()
assert libc.shmget(0x5555, 4096, IPC_CREAT | 0o666) >= 0, ctypes.get_errno()
'
hostname leaked-hostname
ip addr add 10.254.254.1/24 dev eth0
ip route add default via 192.168.144.1
ip link add devroot-leak type veth peer name devroot-leak1
ifconfig eth0 192.168.144.61 netmask 255.255.255.0
"""


def snapshot():
    def read(path):
        with open(path) as f:
            return f.read()

    def keys(kind):
        lines = read(f"/proc/sysvipc/{kind}").splitlines()[1:]
        return sorted(line.split()[0] for line in lines)

    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
    return {
        "mnt": sorted(os.listdir("/mnt")),
        "run/devroot": os.path.exists("/run/devroot"),
        "mounts": len(read("/proc/self/mounts").splitlines()),
        "vm": {name: read(f"/proc/sys/vm/{name}") for name in VM},
        "links": sorted(line.split(":")[1].strip().split("@")[0] for line in links.splitlines()),
        "sem": keys("sem"),
        "msg": keys("msg"),
        "shm": keys("shm"),
        "hostname": socket.gethostname(),
    }


def start(tail):
    return subprocess.Popen([DEVROOT, "--", "/bin/bash", "-c", DEVICE_WORK + tail],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def settle(expected, timeout=10):
    """The host's state once the sandbox's namespaces are gone."""
    deadline = time.monotonic() + timeout
    state = snapshot()
    while state != expected and time.monotonic() < deadline:
        time.sleep(0.1)
        state = snapshot()
    return state


def test_reboot_leaves_nothing():
    before = snapshot()
    p = start("reboot; sleep 100")
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    assert b"devroot: reboot requested" in err
    assert settle(before) == before


def test_sigterm_leaves_nothing():
    before = snapshot()
    p = start("echo ready; exec sleep 100")
    assert p.stdout.readline() == b"ready\n", p.stderr.read()
    # While it runs nothing of it is on the host either.
    assert snapshot() == before
    p.send_signal(signal.SIGTERM)
    p.communicate(timeout=60)
    assert p.returncode == 128 + signal.SIGTERM
    assert settle(before) == before


def test_killed_devroot_leaves_nothing():
    before = snapshot()
    p = start("echo ready; exec sleep 100")
    assert p.stdout.readline() == b"ready\n", p.stderr.read()
    p.kill()
    p.communicate(timeout=60)
    assert settle(before) == before
