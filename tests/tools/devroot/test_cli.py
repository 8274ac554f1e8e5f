"""devroot driven from the host: its exit status is the command's, stop
signals reach the command, and the sandbox ends with the command."""
import os
import signal
import subprocess
import time
import uuid

import pytest

DEVROOT = os.path.join(os.environ["OCULON_BINARY_DIR"], "tools", "devroot", "devroot")


def devroot(*cmd, **kw):
    return subprocess.run([DEVROOT, "--", *cmd], capture_output=True, timeout=60, **kw)


def shell_word(marker):
    """The marker as shell text that does not itself contain the marker, so
    that only the process it names matches it."""
    return marker[:8] + '""' + marker[8:]


def sleeper(marker):
    """A shell command for a long sleep that can be found by its marker."""
    return f"/bin/bash -c 'exec -a {shell_word(marker)} sleep 1000'"


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


def pids_with(marker):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


@pytest.mark.parametrize("script,status", [
    ("exit 0", 0),
    ("exit 3", 3),
    ("exit 255", 255),
    ("kill -KILL $$", 128 + signal.SIGKILL),
    ("kill -SEGV $$", 128 + signal.SIGSEGV),
])
def test_exit_status_is_the_commands(script, status):
    assert devroot("/bin/sh", "-c", script).returncode == status


def test_missing_command_is_127():
    r = devroot("/nonexistent/devroot-cmd")
    assert r.returncode == 127
    assert b"devroot:" in r.stderr


def test_stdio_passes_through():
    r = devroot("/bin/sh", "-c", "cat; echo err >&2", input=b"abc\x00\xff\n")
    assert r.stdout == b"abc\x00\xff\n"
    assert r.stderr == b"err\n"


@pytest.mark.parametrize("sig,trap_status", [(signal.SIGTERM, 7), (signal.SIGINT, 9)])
def test_stop_signal_is_forwarded_to_the_command(sig, trap_status):
    script = f"trap 'exit {trap_status}' {sig.name[3:]}; echo ready; while :; do sleep 0.05; done"
    p = subprocess.Popen([DEVROOT, "--", "/bin/sh", "-c", script], stdout=subprocess.PIPE)
    assert p.stdout.readline() == b"ready\n"
    p.send_signal(sig)
    assert p.wait(timeout=30) == trap_status


def test_unhandled_sigterm_ends_the_command():
    p = subprocess.Popen([DEVROOT, "--", "/bin/sh", "-c", "echo ready; exec sleep 1000"],
                         stdout=subprocess.PIPE)
    assert p.stdout.readline() == b"ready\n"
    p.terminate()
    assert p.wait(timeout=30) == 128 + signal.SIGTERM


def test_leftovers_die_with_the_command():
    marker = f"devroot-left-{uuid.uuid4().hex}"
    start = time.monotonic()
    # A daemonised grandchild that outlives the command.
    r = devroot("/bin/sh", "-c", f"setsid {sleeper(marker)} </dev/null >/dev/null 2>&1 & "
                f"while ! pgrep -f {shell_word(marker)} >/dev/null; do sleep 0.05; done; exit 5")
    assert r.returncode == 5
    assert time.monotonic() - start < 30
    assert pids_with(marker) == []


def test_reboot_ends_the_device_with_status_0():
    marker = f"devroot-reboot-{uuid.uuid4().hex}"
    r = devroot("/bin/sh", "-c",
                f"{sleeper(marker)} & while ! pgrep -f {shell_word(marker)} >/dev/null; do sleep 0.05; done; "
                "reboot; echo after-reboot; exit 4")
    assert r.returncode == 0
    assert b"devroot: reboot requested" in r.stderr
    assert b"after-reboot" not in r.stdout
    assert pids_with(marker) == []


def test_record_only_reboot_returns():
    r = devroot("/bin/sh", "-c",
                "touch /run/devroot/reboot-record-only && reboot && wc -l < /run/devroot/reboot.log")
    assert r.returncode == 0
    assert r.stdout.strip() == b"1"


def test_killing_devroot_ends_the_sandbox():
    marker = f"devroot-killed-{uuid.uuid4().hex}"
    p = subprocess.Popen([DEVROOT, "--", "/bin/sh", "-c", f"exec {sleeper(marker)}"])
    assert wait_for(lambda: pids_with(marker))
    p.kill()
    p.wait(timeout=30)
    assert wait_for(lambda: not pids_with(marker))


def test_bind_makes_a_host_path_writable_inside(tmp_path):
    (tmp_path / "in").write_text("from host")
    r = devroot_bind(tmp_path, "/bin/sh", "-c", f"cat {tmp_path}/in && echo back > {tmp_path}/out")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"from host"
    assert (tmp_path / "out").read_text() == "back\n"


def devroot_bind(path, *cmd):
    return subprocess.run([DEVROOT, "--bind", str(path), "--", *cmd], capture_output=True, timeout=60)


def test_without_root_a_user_namespace_gives_the_same_sandbox():
    script = ("test \"$(id -u)\" = 0 && ip -o -4 addr show eth0 | grep -q 192.168.144.60/24 "
              "&& nsenter --net=$DEVROOT_CAMERA_NETNS ip -o -4 addr show cam0 | grep -q 192.168.144.25/24 "
              "&& test -c /dev/ttyAMA4 && test -S $DEVROOT_SERIAL_SOCK && test \"$(cat /proc/1/comm)\" = devroot-init "
              "&& echo 10 > /proc/sys/vm/dirty_ratio && exit 6")
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        DEVROOT, "--", "/bin/sh", "-c", script], capture_output=True, timeout=60, cwd="/")
    assert r.returncode == 6, r.stderr
