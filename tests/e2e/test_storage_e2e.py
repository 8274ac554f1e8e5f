"""The SD card, the upgrade hand-off and the log encryption in the real
process, inside the device sandbox.

The sandbox's kernel has no FAT driver, so on its own the process's mount of
the card fails: the first test checks the way up to the mount call (the card
found on the uevent bus, a USB disk ignored, FAT32 recognised) and the
encrypted log copies in /run/log/enc_log, which the openssl command reads
back. The other tests load tools/card_mount's card driver stand-in into the
process (LD_PRELOAD): its mount() binds the folder CARD_DIR (the card's
files) on /mnt, and the unmount is the real one.

/dev/mmcblk1p1 links to a FAT32 image (the process reads the file system
from it) and /proc/partitions is a fake file bound over the real one: the
card is in at the start when that file shows it before the process starts;
hot plug rewrites the file and sends the kernel's "add" or "remove" uevent.
"""
import ctypes
import os
import shutil
import socket
import subprocess
import time

import pytest

from links_e2e_util import CameraSim, SdkClient, match, wait_until
from oculon_proc import Oculon, fill_file_system, plain

SRC = os.environ["OCULON_SOURCE_DIR"]
BIN = os.environ["OCULON_BINARY_DIR"]
SCALE = float(os.environ.get("OCULON_TEST_TIMEOUT_SCALE", "1"))
INJECT = os.path.join(SRC, "tools", "uevent", "uevent_inject.py")
CARD_DRIVER = os.path.join(BIN, "tools", "card_mount", "libcard_mount_shim.so")

# Outside /run: one test gives the process a /run of its own.
CARD_DIR = "/tmp/card"
FAKE_PARTITIONS = "/tmp/partitions.fake"
CARD_IMAGE = "/tmp/card.img"
CARD_DEVPATH = "/devices/platform/soc/mmc1/mmc_host/mmc1/mmc1:aaaa/block/mmcblk1/mmcblk1p1"
USB_DEVPATH = "/devices/pci0000:00/usb1/1-1/host0/block/sda/sda1"
NO_CARD = "major minor  #blocks  name\n\n   8        0   1000000 sda\n   8        1    999000 sda1\n"
CARD = NO_CARD + " 179       96     65536 mmcblk1\n 179       97     65535 mmcblk1p1\n"

RAW_LOG = "/app/log/raw_log"
ENC_LOG = "/run/log/enc_log"
KEY_FILE = "/app/cfg/keys/log.key"
# A rotated log and its encrypted copy (every "log" in the name becomes "enc").
ROTATED = bytes(range(256)) * 7 + b"end of a rotated log\n"
ROTATED_COPY = os.path.join(ENC_LOG, "ai.enc.3")
ENCRYPT_PERIOD = 30.0  # between two encryption passes

PENDING = "/app/param.ini.temp"
GPIO41 = "/sys/class/gpio/gpio41/value"  # the reset button, low while pressed
REBOOT_LOG = "/run/devroot/reboot.log"
# The bound on the process's stop after SIGTERM: its threads look at their
# stop flags at least once a second.
STOP_BOUND = 5.0

TEMPLATE = ("[AI_NET_CFG]\nip = 192.168.144.60\ngateway = 192.168.144.1\nnetmask = 255.255.255.0\n\n"
            "[ClientInfo]\nVideoAddress = 192.168.144.25\nVideoPort = 37256\n")

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")


# ---- the card --------------------------------------------------------------

def sh(*argv):
    subprocess.run(argv, check=True)


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def set_partitions(text):
    # Rewritten in place: the bind keeps showing the same file.
    write(FAKE_PARTITIONS, text)


def inject(action, devpath):
    sh("/usr/bin/python3", INJECT, action, devpath)


def insert():
    set_partitions(CARD)
    inject("add", CARD_DEVPATH)


def pull():
    set_partitions(NO_CARD)
    inject("remove", CARD_DEVPATH)


def unmount_all(path):
    while os.path.ismount(path):
        sh("umount", "-l", path)


@pytest.fixture(scope="module")
def card_slot():
    """/dev/mmcblk1p1 (a FAT32 image) and the fake /proc/partitions."""
    sh("truncate", "-s", "64M", CARD_IMAGE)
    subprocess.run(["mkfs.vfat", "-F", "32", CARD_IMAGE], check=True, capture_output=True)
    os.symlink(CARD_IMAGE, "/dev/mmcblk1p1")
    set_partitions(NO_CARD)
    sh("mount", "--bind", FAKE_PARTITIONS, "/proc/partitions")
    yield
    sh("umount", "/proc/partitions")


@pytest.fixture
def card(card_slot):
    """The card's folder, empty, and no card in the slot; afterwards nothing
    is left mounted on /mnt or on the folder."""
    os.makedirs(CARD_DIR, exist_ok=True)
    set_partitions(NO_CARD)
    yield CARD_DIR
    unmount_all("/mnt")
    unmount_all(CARD_DIR)
    shutil.rmtree(CARD_DIR)


# ---- the process -----------------------------------------------------------

def card_driver_launcher():
    """The process with the card driver stand-in loaded first (a sanitizer
    runtime would otherwise insist on coming first)."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return ("/usr/bin/env", f"LD_PRELOAD={CARD_DRIVER}", f"OCULON_CARD_DIR={CARD_DIR}",
            "ASAN_OPTIONS=" + (asan + ":" if asan else "") + "verify_asan_link_order=0")


@pytest.fixture
def launch():
    """Starts the process (with the card driver stand-in unless told
    otherwise) and returns it once it is ready; ends it after the test."""
    started = []

    def start(card_driver=True):
        p = Oculon(launcher=card_driver_launcher() if card_driver else ())
        started.append(p)
        p.wait_ready()
        return p
    yield start
    for p in started:
        p.kill()


def wait_line(p, *needles, since=0, timeout=10.0):
    """The first console line from since on that holds every needle."""
    found = []

    def seen():
        found[:] = [ln for ln in p.lines[since:] if all(n in ln for n in needles)]
        return bool(found)
    assert wait_until(seen, timeout * SCALE), f"no line with {needles}; console:\n" + "".join(p.lines[-50:])
    return found[0]


def lines_with(p, needle):
    return [ln for ln in p.console().splitlines() if needle in ln]


def stop(p):
    rc, elapsed = p.stop(timeout=STOP_BOUND + 10)
    assert rc == 255
    return elapsed


# ---- the log encryption ----------------------------------------------------

def copy_version(path=ROTATED_COPY):
    """Identifies the encrypted copy a pass left (each pass renames a new
    file into place); None while there is none."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_mtime_ns)


def wait_for_pass(after):
    """Waits for an encryption pass that replaces the copy seen as after
    (None: for the first copy); returns the new copy's version."""
    assert wait_until(lambda: copy_version() not in (None, after), ENCRYPT_PERIOD + 10 * SCALE), \
        "no encryption pass"
    return copy_version()


def openssl_decrypt(path, work):
    key = read(KEY_FILE).rstrip(b"\n")
    data = read(path)
    cipher = os.path.join(work, "cipher")
    write(cipher, data[16:])
    res = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", data[:16].hex(),
                          "-in", cipher], capture_output=True, check=True)
    return res.stdout


def uevent_socket_bound(pid):
    """A uevent socket (netlink family 15) bound to the process's id."""
    with open("/proc/net/netlink") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == "15" and fields[2] == str(pid):
                return True
    return False


# ---- the tests -------------------------------------------------------------

def test_card_hot_plug_without_a_driver_and_log_copies(card, launch, tmp_path):
    """No card driver: the card is found and handed to the mount call,
    which fails; the process stops promptly all the same."""
    write(os.path.join(RAW_LOG, "ai.log.3"), ROTATED)
    p = launch(card_driver=False)
    assert wait_until(lambda: uevent_socket_bound(p.proc.pid), 10 * SCALE)

    # The first encryption pass runs as the thread starts.
    wait_for_pass(None)
    assert os.path.getsize(ROTATED_COPY) == 16 + (len(ROTATED) // 16 + 1) * 16
    assert openssl_decrypt(ROTATED_COPY, str(tmp_path)) == ROTATED

    inject("add", USB_DEVPATH)
    insert()
    # The error line is written by the failing thread at once, the DEBUG
    # lines before it by the logger's output thread: wait for both.
    wait_line(p, "mount error: ")
    wait_line(p, "mount /dev/")
    text = p.console()
    assert text.count("Detected filesystem: vfat") == 1, "the USB disk was ignored"
    assert "tf filesystem : vfat/fat32" in text
    assert "mount /dev/mmcblk1p1 " in text

    assert stop(p) < STOP_BOUND
    assert "storage detect thread exit" in p.console()


OWN_ADDRESS = "192.168.144.60"
CAMERA = "192.168.144.25"


def test_card_naming_the_module_as_camera_is_refused(card, launch):
    """A card asking for the module's own address as the camera's: refused
    with one error, so the camera link goes on reaching the real camera and
    never the module's own TCP 37256 server (which would evict its client)."""
    write(os.path.join(card, "setip.txt"), f"[ClientInfo]\nVideoAddress = {OWN_ADDRESS}\n")
    set_partitions(CARD)
    with CameraSim() as sim:
        p = launch()
        refusal = f"ClientInfo:VideoAddress [{OWN_ADDRESS}] is the module's own address"
        change = "CHANGE: ClientInfo:VideoAddress"
        # The card's request is dealt with: refused, or taken as a change.
        assert wait_until(lambda: refusal in p.console() or change in p.console(), 10 * SCALE), p.console()
        with SdkClient(keepalive=5, send_keepalive_now=True) as c:
            # A client wants the camera link: it goes to the camera.
            sim.wait_connections(1, timeout=5 * SCALE)
            # The link then stands: the module queries the camera's record
            # status every 500 ms, and eight queries (3.5 s or more) span
            # several of the connector's cycles (1 to 2 s); a connection to
            # the module's own server evicted the client within 1.1 s.
            sim.received.wait_count(8, match(cmd=0x80), timeout=10 * SCALE)
            assert not c.closed.is_set(), "the client was dropped"
            assert sim.connections == 1 and sim.connected
            record = c.request(0x74, b"").data
            assert record[12:16] == socket.inet_aton(CAMERA)
        text = p.console()
    refused = lines_with(p, refusal)
    assert len(refused) == 1 and "ERROR" in refused[0], refused
    assert change not in text
    assert len(lines_with(p, "server 0, client info")) == 1, "the module connected to its own server"


def test_oversized_card_request_is_left_alone_and_the_stop_is_prompt(card, launch):
    """A request file of over a megabyte (100,000 keys after valid
    settings) is not read: nothing changes, and SIGTERM ends the process as
    promptly as ever."""
    setip = ("[AI_NET_CFG]\nip = 192.168.144.60\ngateway = 192.168.144.1\nnetmask = 255.255.255.0\n"
             + "".join(f"k{i:05d} = 1\n" for i in range(100000))).encode()
    write(os.path.join(card, "setip.txt"), setip)
    set_partitions(CARD)
    p = launch()
    line = wait_line(p, "/mnt/setip.txt", "left alone")
    print(plain(line).rstrip())
    elapsed = stop(p)
    print(f"stop after SIGTERM: {elapsed:.3f} s ({len(setip)}-byte setip.txt)")
    assert elapsed < STOP_BOUND
    text = p.console()
    assert "CHANGE:" not in text and "reboot ..." not in text
    assert not os.path.exists(PENDING)
    assert read(os.path.join(card, "setip.txt")) == setip


# ---- a failed upgrade copy ---------------------------------------------------

UPGRADE_IMAGE = "QARO_Oculon.bin"
UPGRADE_QUEUE = 0x5555
IPC_NOWAIT = 0o4000


@pytest.fixture
def small_run(tmp_path):
    """/run as an 8 MiB tmpfs of its own, with the sandbox's /run/devroot
    (the reboot stub's records, the camera's network namespace, the serial
    relay) bound back into it."""
    keep = str(tmp_path / "devroot")
    os.mkdir(keep)
    sh("mount", "--rbind", "/run/devroot", keep)
    sh("mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", "/run")
    os.mkdir("/run/devroot")
    sh("mount", "--rbind", keep, "/run/devroot")
    sh("umount", "-l", keep)
    yield "/run"
    sh("umount", "-l", "/run")


def upgrade_messages():
    """Takes every message off the upgrade queue (none when there is no
    queue)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
    libc.msgrcv.restype = ctypes.c_ssize_t
    qid = libc.msgget(UPGRADE_QUEUE, 0)
    if qid < 0:
        return []
    got = []
    buf = ctypes.create_string_buffer(8 + 256)
    while (n := libc.msgrcv(qid, buf, 256, 0, IPC_NOWAIT)) >= 0:
        got.append(buf.raw[:8 + n])
    return got


def run_contents():
    """(path, size) of every file in /run but the sandbox's own."""
    found = []
    for top, dirs, files in os.walk("/run"):
        if top == "/run":
            dirs.remove("devroot")
        found += [(os.path.join(top, f), os.lstat(os.path.join(top, f)).st_size) for f in files]
    return found


@pytest.fixture
def reset_button():
    """A reboot only recorded, and no settings left staged afterwards (a
    factory reset stages the defaults for the next start)."""
    write("/run/devroot/reboot-record-only", b"")
    yield
    write(GPIO41, b"1\n")
    if os.path.exists(PENDING):
        os.remove(PENDING)


def test_failed_upgrade_copy_leaves_nothing_and_clears_the_flag(card, small_run, reset_button, launch, tmp_path):
    """An upgrade image too large for /run: the failed copy leaves no part
    of it in /run, announces nothing, and ends the upgrade, so the reset
    button works again and the log encryption has room."""
    write(os.path.join(RAW_LOG, "ai.log.3"), ROTATED)
    with open(os.path.join(card, UPGRADE_IMAGE), "wb") as f:
        f.truncate(20_000_000)
    p = launch()
    copy = wait_for_pass(None)

    insert()
    failure = p.wait_for("Failed to copy upgrade file to /run: ", timeout=20 * SCALE)
    contents = run_contents()
    print("/run holds:\n" + "\n".join(f"  {size:>9} {path}" for path, size in contents))
    print(subprocess.run(["df", "-k", "/run"], capture_output=True, text=True).stdout)
    assert not [path for path, _ in contents if "QARO" in path]
    # Nothing there but small files (the encrypted log copies): no partial
    # image under another name either.
    assert not [(path, size) for path, size in contents if size >= 1 << 20]
    assert upgrade_messages() == []
    assert "Failed to copy upgrade file to /run: No space left on device" in failure

    # The upgrade flag is down again: the reset button works. Held down for
    # more than 2 s, it resets the settings and asks for a reboot 5 s later.
    assert not os.path.exists(PENDING)
    pressed = time.monotonic()
    write(GPIO41, b"0\n")
    assert wait_until(lambda: os.path.exists(PENDING), 10 * SCALE), "the reset button was ignored"
    held = time.monotonic() - pressed
    write(GPIO41, b"1\n")
    assert 2.0 <= held <= 5.0 * SCALE
    assert wait_until(lambda: os.path.exists(REBOOT_LOG), 10 * SCALE)
    assert len(read(REBOOT_LOG).splitlines()) == 1
    assert "factory_default ini file!" in p.console()

    # /run has room again: the next encryption pass succeeds.
    wait_for_pass(copy)
    assert openssl_decrypt(ROTATED_COPY, str(tmp_path)) == ROTATED
    assert "encrypt_file_func error" not in p.console()


# ---- card removal and insertion ---------------------------------------------

def test_card_pulled_after_its_mount_went_counts_as_removed(card, launch):
    """A card whose mount went before it was pulled (the unmount at the
    removal fails) counts as removed: nothing is written into the bare
    /mnt, and the next insertion mounts it again."""
    write(os.path.join(card, "card.txt"), "on the card\n")
    p = launch()
    insert()
    p.wait_for("mount ok", timeout=10 * SCALE)
    assert os.path.exists("/mnt/card.txt")
    # The mount's own writes end with the card's curip.txt (one rename); the
    # mount must not go before them, or they would land in the bare /mnt.
    assert wait_until(lambda: os.path.exists(os.path.join(card, "curip.txt")), 10 * SCALE), "no curip.txt"

    # The mount goes away under the module, then the card is pulled.
    sh("umount", "-l", "/mnt")
    mark = p.mark()
    pull()
    line = wait_line(p, "/mnt", "no mount", since=mark)
    assert "WARNING" in line, line

    # Counted as removed: the next encryption pass leaves the bare /mnt
    # alone. Its copy to the card follows its last encrypted file at once.
    wait_for_pass(copy_version())
    assert not wait_until(lambda: os.listdir("/mnt"), 1.0 * SCALE), os.listdir("/mnt")

    # And a new insertion mounts the card again.
    mark = p.mark()
    insert()
    p.wait_for("mount ok", since=mark, timeout=10 * SCALE)
    assert len(lines_with(p, "mount /dev/mmcblk1p1 ")) == 2
    assert os.path.exists("/mnt/card.txt")


def test_full_card_gets_no_torn_request_file_and_the_whole_one_later(card, launch):
    """A card too full for the request file at its first insertion is left
    without one (an empty one would be taken as the card's request for
    good); once there is room, the next insertion writes it whole."""
    sh("mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", card)
    fill_file_system(os.path.join(card, "filler"))
    setip = os.path.join(card, "setip.txt")
    p = launch()

    # First insertion: no room for the request file.
    insert()
    wait_line(p, "write", "setip.txt")
    assert wait_until(lambda: not os.path.exists(setip), 5 * SCALE), f"{len(read(setip))}-byte setip.txt left"

    # Room again; pulled and inserted again, the card gets the whole file.
    os.remove(os.path.join(card, "filler"))
    mark = p.mark()
    pull()
    p.wait_for("unmount ok", since=mark, timeout=10 * SCALE)
    mark = p.mark()
    insert()
    p.wait_for("mount ok", since=mark, timeout=10 * SCALE)
    assert wait_until(lambda: os.path.exists(setip) and read(setip) == TEMPLATE.encode(), 5 * SCALE), \
        read(setip) if os.path.exists(setip) else "no setip.txt"
