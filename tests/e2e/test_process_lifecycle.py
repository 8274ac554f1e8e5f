"""The process starts, logs in the fixed layout, makes its kernel settings and
stops on SIGTERM or SIGINT with exit status 255."""
import os
import re
import signal

import pytest

from oculon_proc import LOG_FILE, READY_TIMEOUT, Oculon, plain, wait_for_file_text

HEADER = re.compile(
    r"^\x1b\[0;37m\[SYS-DEBUG\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[app/ss_main\]\[main\]\[\d{1,4}\] (.*)\x1b\[0m$"
)

VM_SETTINGS = {
    "dirty_ratio": "10",
    "dirty_background_ratio": "5",
    "dirty_expire_centisecs": "300",
    "dirty_writeback_centisecs": "100",
}


@pytest.fixture
def oculon():
    proc = Oculon()
    yield proc
    proc.kill()


def test_start_lines_in_fixed_layout_on_console_and_file(oculon):
    for message in ("Initializing Oculon ...!", "Oculon is ready for operation...!"):
        line = oculon.wait_for(message, READY_TIMEOUT).rstrip("\n")
        m = HEADER.match(line)
        assert m, repr(line)
        assert m.group(1) == message
        wait_for_file_text(LOG_FILE, line + "\n")


def test_kernel_memory_settings_written(oculon):
    oculon.wait_ready()
    assert "system_config finish!" in plain(oculon.console())
    for name, value in VM_SETTINGS.items():
        with open(f"/proc/sys/vm/{name}") as f:
            assert f.read().strip() == value, name


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_ends_with_255(oculon, sig):
    oculon.wait_ready()
    rc, elapsed = oculon.stop(sig)
    assert rc == 255
    # main looks at its stop flag once a second; the stop sequence is short
    # (its margin scaled as the build scales the CTest time-outs).
    margin = 1.5 * float(os.environ.get("OCULON_TEST_TIMEOUT_SCALE", "1"))
    assert elapsed < 1.0 + margin
    console = plain(oculon.console())
    assert "Oculon Deinit" in console
    assert "program termination abnormally!" in console
    assert "program termination abnormally!" in plain(wait_for_file_text(LOG_FILE, "program termination abnormally!"))
