"""The housekeeping threads in the real process, inside the device sandbox:
the status LED plays its start-up pattern and then the link-down cycle on
GPIO 43 and 42, the reset button on GPIO 41 held down resets the settings
and asks for a reboot, and the process stops its threads on SIGTERM."""
import os
import signal
import subprocess
import time

import pytest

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
