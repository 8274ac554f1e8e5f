"""The SD-card thread and the log encryption in the real process, inside
the device sandbox: the SD-card thread listens on the uevent bus from
start-up, ignores a USB disk, goes for the card when a uevent for it
arrives, and lets the process stop promptly; the rotated logs are
encrypted into /run/log/enc_log, which the openssl command reads back.

The sandbox's kernel has no FAT driver, so the mount itself fails; what is
checked is that the card is found, recognised as FAT32 and handed to the
mount call. /proc/partitions is a fake file bound over the real one."""
import os
import signal
import subprocess
import time

import pytest

from oculon_proc import READY_TIMEOUT

SRC = os.environ["OCULON_SOURCE_DIR"]
BIN = os.environ["OCULON_BINARY_DIR"]
OCULON = os.path.join(BIN, "oculon")
INJECT = os.path.join(SRC, "tools", "uevent", "uevent_inject.py")
FAKE_PARTITIONS = "/run/partitions.fake"
CARD_IMAGE = "/tmp/card.img"
CARD_DEVPATH = "/devices/platform/soc/mmc1/mmc_host/mmc1/mmc1:aaaa/block/mmcblk1/mmcblk1p1"
RAW_LOG = "/app/log/raw_log"
ENC_LOG = "/run/log/enc_log"
KEY_FILE = "/app/cfg/keys/log.key"
USB_DEVPATH = "/devices/pci0000:00/usb1/1-1/host0/block/sda/sda1"

NO_CARD = "major minor  #blocks  name\n\n   8        0   1000000 sda\n   8        1    999000 sda1\n"
CARD = NO_CARD + " 179       96     65536 mmcblk1\n 179       97     65535 mmcblk1p1\n"

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")


def set_partitions(text):
    # Rewritten in place: the bind keeps showing the same file.
    with open(FAKE_PARTITIONS, "w") as f:
        f.write(text)


def inject(action, devpath):
    subprocess.run(["/usr/bin/python3", INJECT, action, devpath], check=True)


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def uevent_socket_bound(pid):
    """A uevent socket (netlink family 15) bound to the process's id."""
    with open("/proc/net/netlink") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == "15" and fields[2] == str(pid):
                return True
    return False


def openssl_decrypt(path, work):
    with open(KEY_FILE, "rb") as f:
        key = f.read().rstrip(b"\n")
    with open(path, "rb") as f:
        data = f.read()
    cipher = os.path.join(work, "cipher")
    with open(cipher, "wb") as f:
        f.write(data[16:])
    res = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", data[:16].hex(),
                          "-in", cipher], capture_output=True, check=True)
    return res.stdout


class Output:
    """Collects the process's standard output in a file."""

    def __init__(self, path):
        self.path = path

    def text(self):
        with open(self.path, errors="replace") as f:
            return f.read()

    def has(self, needle):
        return needle in self.text()


@pytest.fixture
def card():
    subprocess.run(["truncate", "-s", "64M", CARD_IMAGE], check=True)
    subprocess.run(["mkfs.vfat", "-F", "32", CARD_IMAGE], check=True, capture_output=True)
    os.symlink(CARD_IMAGE, "/dev/mmcblk1p1")
    set_partitions(NO_CARD)
    subprocess.run(["mount", "--bind", FAKE_PARTITIONS, "/proc/partitions"], check=True)
    yield
    subprocess.run(["umount", "/proc/partitions"])


def test_card_hot_plug_and_log_copies_in_the_running_process(card, tmp_path):
    rotated = bytes(range(256)) * 7 + b"end of a rotated log\n"
    with open(os.path.join(RAW_LOG, "ai.log.3"), "wb") as f:
        f.write(rotated)
    out = Output(str(tmp_path / "stdout"))
    with open(out.path, "w") as sink:
        # The logger writes standard output unbuffered, so lines arrive as they are logged.
        proc = subprocess.Popen([OCULON], stdout=sink, stderr=subprocess.STDOUT)
    try:
        assert wait_for(lambda: uevent_socket_bound(proc.pid)), out.text()
        assert wait_for(lambda: out.has("is ready for operation"), READY_TIMEOUT), out.text()

        # The first encryption pass runs as the thread starts.
        enc = os.path.join(ENC_LOG, "ai.enc.3")
        assert wait_for(lambda: os.path.exists(enc)), out.text()
        assert os.path.getsize(enc) == 16 + (len(rotated) // 16 + 1) * 16
        assert openssl_decrypt(enc, str(tmp_path)) == rotated

        inject("add", USB_DEVPATH)
        set_partitions(CARD)
        inject("add", CARD_DEVPATH)
        # The error line is written by the failing thread at once, the DEBUG
        # lines before it by the logger's output thread: wait for both.
        assert wait_for(lambda: out.has("mount error: ") and out.has("mount /dev/")), out.text()
        text = out.text()
        # Shown in full when the case fails (an assertion's message is cut).
        print("\n".join(line for line in text.splitlines() if "misc/storage/" in line))
        assert text.count("Detected filesystem: vfat") == 1, "the USB disk was ignored"
        assert "tf filesystem : vfat/fat32" in text
        assert "mount /dev/mmcblk1p1 " in text

        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 255
        assert time.monotonic() - t0 < 5
        assert "storage detect thread exit" in out.text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
