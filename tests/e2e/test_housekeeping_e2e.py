"""The housekeeping threads in the real process, inside the device sandbox:
the status LED plays its start-up pattern and then the link-down cycle on
GPIO 43 and 42, the reset button on GPIO 41 held down resets the settings
and asks for a reboot, and the process stops its threads on SIGTERM; the
client's locale answers are saved at most once a second, the last one kept
(also at the stop); the client's time answers are checked as calendar dates,
and a clock set that fails (the sandbox may not set the clock) leaves the
module asking."""
import ctypes
import os
import re
import signal
import struct
import subprocess
import time

import pytest

from links_e2e_util import SdkClient, match, start, wait_until
from oculon_proc import READY_TIMEOUT

BIN = os.environ["OCULON_BINARY_DIR"]
OCULON = os.path.join(BIN, "oculon")
GPIO = "/sys/class/gpio"
REBOOT_LOG = "/run/devroot/reboot.log"

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

LEVEL = {b"0\0\0\0": 0, b"1\0\0\0": 1}
# (line 43, line 42) -> colour
COLOUR = {(1, 1): 0, (0, 1): 1, (1, 0): 2, (0, 0): 3}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def colour():
    a, b = read(f"{GPIO}/gpio43/value"), read(f"{GPIO}/gpio42/value")
    if a not in LEVEL or b not in LEVEL:
        return None
    return COLOUR[(LEVEL[a], LEVEL[b])]


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


# The LED's colour is two lines written one after the other: between the
# two writes the pair reads as a colour the LED never meant (0 -> 3 passes
# through 1, 3 -> 0 through 2). Each step of a pattern lasts 400 ms or
# more, a half-written pair only as long as the LED thread takes between
# its two writes: a colour counts once it has read the same for 30 ms.
STEADY = 0.03


def led_colours(count, timeout):
    """The first `count` steady colours (fewer if `timeout` passes)."""
    seen = []
    run, since = None, 0.0
    deadline = time.monotonic() + timeout
    while len(seen) < count and time.monotonic() < deadline:
        c, now = colour(), time.monotonic()
        # Each tick writes both lines again, and the sandbox's line files
        # are empty while being written: such a read is no colour.
        if c is not None and c != run:
            run, since = c, now
        if run is not None and now - since >= STEADY and (not seen or seen[-1] != run):
            seen.append(run)
        time.sleep(0.005)
    return seen


@pytest.fixture
def oculon(tmp_path):
    out = open(tmp_path / "out.txt", "wb")
    proc = subprocess.Popen([OCULON], stdout=out, stderr=subprocess.STDOUT)
    yield proc, tmp_path / "out.txt"
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    out.close()


def test_led_reset_button_and_stop(oculon):
    proc, out = oculon
    write("/run/devroot/reboot-record-only", b"")

    # The lines are set up as the LED's outputs and the button's input, on
    # the way to ready (a sanitizer build on a loaded machine takes long).
    assert wait_for(lambda: read(f"{GPIO}/gpio41/direction") == b"in", READY_TIMEOUT)
    assert read(f"{GPIO}/gpio43/direction") == b"out"
    assert read(f"{GPIO}/gpio42/direction") == b"out"

    # Both lines at 0 (colour 3) until the first tick; then the start-up
    # pattern 1, 2, 3, 0, then (camera link down) 3, 0 again.
    seen = led_colours(8, timeout=10)
    if seen and seen[0] == 3:
        seen.pop(0)
    assert seen[:7] == [1, 2, 3, 0, 3, 0, 3]

    # Held down, the button resets the settings after more than 2 s and
    # the module asks for a reboot 5 s later.
    assert not os.path.exists("/app/param.ini.temp")
    pressed = time.monotonic()
    write(f"{GPIO}/gpio41/value", b"0\n")
    assert wait_for(lambda: os.path.exists("/app/param.ini.temp"), timeout=10)
    held = time.monotonic() - pressed
    write(f"{GPIO}/gpio41/value", b"1\n")
    assert 2.0 <= held <= 5.0
    assert "GeoCode" in read("/app/param.ini.temp").decode()
    assert wait_for(lambda: os.path.exists(REBOOT_LOG), timeout=10)
    assert len(read(REBOOT_LOG).splitlines()) == 1

    assert proc.poll() is None
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 255
    text = out.read_text(errors="replace")
    assert "custom_misc_func_init!" in text
    assert "custom_misc_func_deinit!" in text


# ---- locale and time answers ------------------------------------------------

PENDING = "/app/param.ini.temp"
SCALE = float(os.environ.get("OCULON_TEST_TIMEOUT_SCALE", "1"))


class RenameWatch:
    """Counts files renamed into a directory (inotify IN_MOVED_TO): every
    save of the parameter store writes a new file and renames it over the
    old one. Creations are watched too: the kernel merges an event with an
    identical one still unread, and each creation keeps two renames apart."""

    IN_MOVED_TO = 0x80
    IN_CREATE = 0x100
    IN_NONBLOCK = 0o4000

    def __init__(self, directory):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self._libc.inotify_init1(self.IN_NONBLOCK)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert self._libc.inotify_add_watch(self.fd, directory.encode(), self.IN_MOVED_TO | self.IN_CREATE) >= 0

    def count(self, name):
        """Renames onto name since the last call."""
        n = 0
        while True:
            try:
                buf = os.read(self.fd, 65536)
            except BlockingIOError:
                return n
            at = 0
            while at < len(buf):
                _, mask, _, length = struct.unpack_from("iIII", buf, at)
                if mask & self.IN_MOVED_TO and buf[at + 16:at + 16 + length].rstrip(b"\0") == name.encode():
                    n += 1
                at += 16 + length

    def close(self):
        os.close(self.fd)


def staged_locale():
    """(region, language) in the pending parameter file, None for a code
    not there."""
    try:
        with open(PENDING) as f:
            text = f.read()
    except FileNotFoundError:
        return (None, None)

    def code(key):
        m = re.search(rf"^\s*{key}\s*=\s*\"?([A-Za-z]+)", text, re.M)
        return m.group(1) if m else None
    return (code("GeoCode"), code("AlphaCode"))


def locale_answer(region, language):
    return b"\x00" + region.encode() + language.encode().ljust(3, b"\x00")


def test_locale_flood_saved_once_a_second_and_the_last_at_stop():
    p = start()
    watch = RenameWatch("/app")
    c = SdkClient(keepalive=2, send_keepalive_now=True, answer_requests=False)
    try:
        a, _ = c.build(0xF0, locale_answer("US", "eng"), is_ack=True)
        b, _ = c.build(0xF0, locale_answer("DE", "deu"), is_ack=True)
        burst = (a + b) * 1000
        began = time.monotonic()
        for _ in range(10):
            c.send_raw(burst)
        c.send(0xF0, locale_answer("FR", "fra"), is_ack=True)
        # A request behind the flood on the same connection is answered.
        r = c.request(0x74, b"", timeout=60 * SCALE)
        assert r.is_ack and len(r.data) == 20
        assert wait_until(lambda: staged_locale() == ("FR", "fra"), timeout=10 * SCALE), staged_locale()
        elapsed = time.monotonic() - began
        # At most one save of the two codes (one file replace each) a second.
        saves = watch.count(os.path.basename(PENDING))
        assert 1 <= saves <= 2 * (int(elapsed) + 2), (saves, elapsed)

        # A change taken in just before an orderly stop is saved too (the
        # 0x74 answer shows that the change before it was handled).
        c.send(0xF0, locale_answer("GB", "eng"), is_ack=True)
        assert c.request(0x74, b"", timeout=10 * SCALE).is_ack
        rc, _ = p.stop(timeout=20)
        assert rc == 255
        assert staged_locale() == ("GB", "eng")
    finally:
        c.close()
        watch.close()
        p.kill()


def time_answer(year, month, day, hour, minute, second):
    return struct.pack("<HBBBBB", year, month, day, hour, minute, second)


def test_time_answers_checked_and_a_failed_set_keeps_asking():
    p = start()
    c = SdkClient(keepalive=2, send_keepalive_now=True, answer_requests=False)
    try:
        answers = [
            (time_answer(65535, 12, 31, 23, 59, 59), "utc time out of range [65535/12/31 23:59:59]"),
            (time_answer(2025, 2, 31, 10, 0, 0), "utc time out of range [2025/02/31 10:00:00]"),
            (time_answer(2025, 6, 30, 23, 59, 60), "utc time out of range [2025/06/30 23:59:60]"),
            # A real date: the sandbox may not set the clock.
            (time_answer(2025, 1, 7, 10, 0, 0), "settimeofday: Operation not permitted"),
        ]
        for data, line in answers:
            mark = c.received.mark()
            c.received.wait(match(cmd=0x91, is_ack=False), timeout=5 * SCALE, since=mark)
            c.send(0x91, data, is_ack=True)
            p.wait_for(line, timeout=5 * SCALE)
        # The clock is still unset: the module goes on asking.
        mark = c.received.mark()
        c.received.wait_count(2, match(cmd=0x91, is_ack=False), timeout=5 * SCALE, since=mark)
        assert "set utc time success" not in p.console()
    finally:
        c.close()
        p.kill()
