"""Model-management tasks at their limits, through the whole process and a
ground station's link client on TCP 37256 (cmd 0xF1): a task that gives way
to newer negotiations does not hand its id to one of them, a negotiation the
module cannot serve is answered as refused at once (task id 0, sta 6), and a
card package larger than the room in the download folder is refused before
it is copied there."""
import os
import struct
import subprocess
import sys

SOURCE_DIR = os.environ["OCULON_SOURCE_DIR"]
BINARY_DIR = os.environ["OCULON_BINARY_DIR"]
for sub in ("tools/clients", "tools/models", "tests/e2e"):
    sys.path.insert(0, os.path.join(SOURCE_DIR, sub))

import pytest  # noqa: E402

import provision  # noqa: E402
from clients import (MODEL_MANAGE_CMD, SdkClient, finish_task, negotiate_task, negotiation_body,  # noqa: E402
                     send_pieces, upload_package)
from oculon_proc import Oculon  # noqa: E402
from test_model_upload_e2e import make_package  # noqa: E402

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

DOWNLOAD_DIR = "/run/ai/download_tmp"
PASSWORD = "limitsPw"


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    provision.provision("/", plate=True, archive_dir=os.path.join(BINARY_DIR, "tools/models/root/app/models"))
    package = make_package(str(tmp_path_factory.mktemp("pkg")), PASSWORD, list("ABCDEFGHJ"))
    p = Oculon()
    try:
        p.wait_for("model manage init done!", timeout=60)
        p.wait_ready()
        with SdkClient(keepalive=2.0, send_keepalive_now=True) as c:
            yield p, c, package
        assert p.proc.poll() is None, "the process ended"
    finally:
        p.stop(timeout=20)


@pytest.fixture
def small_download_dir():
    """The download folder on a 1 MiB file system of its own (the sandbox's
    /run has gigabytes free); its free bytes."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", DOWNLOAD_DIR], check=True)
    try:
        st = os.statvfs(DOWNLOAD_DIR)
        yield st.f_bavail * st.f_frsize
    finally:
        subprocess.run(["umount", "-l", DOWNLOAD_DIR], check=True)


def negotiate(c, name, size, client_id, timeout=5.0):
    """A negotiation of an online plate package declaring size bytes; the
    answer's (task id, sta)."""
    mark = c.received.mark()
    body = negotiation_body(0, 0, "1.0", name, "pw", "0" * 32, size)
    c.send(MODEL_MANAGE_CMD, bytes([0]) + struct.pack("<H", client_id) + body, need_ack=True)
    r = c.received.wait(lambda r: r.cmd == MODEL_MANAGE_CMD and len(r.data) == 6 and r.data[0] == 0
                        and struct.unpack_from("<H", r.data, 3)[0] == client_id, timeout=timeout, since=mark)
    return struct.unpack_from("<H", r.data, 1)[0], r.data[5]


def piece(c, task_id, seq, data, timeout=5.0):
    """Sends one piece; the serial its answer carries."""
    mark = c.received.mark()
    c.send(MODEL_MANAGE_CMD, bytes([1]) + struct.pack("<HH", task_id, seq) + data, need_ack=True)
    r = c.received.wait(lambda r: r.cmd == MODEL_MANAGE_CMD and len(r.data) == 5 and r.data[0] == 1
                        and struct.unpack_from("<H", r.data, 1)[0] == task_id, timeout=timeout, since=mark)
    return struct.unpack_from("<H", r.data, 3)[0]


def cancel(c, task_id, timeout=5.0):
    mark = c.received.mark()
    c.send(MODEL_MANAGE_CMD, bytes([2]) + struct.pack("<H", task_id) + b"\x01", need_ack=True)
    r = c.received.wait(lambda r: r.cmd == MODEL_MANAGE_CMD and len(r.data) == 4 and r.data[0] == 2
                        and struct.unpack_from("<H", r.data, 1)[0] == task_id, timeout=timeout, since=mark)
    assert r.data[3] == 5


# First in the module: the ids are those of a freshly started process.
def test_a_task_that_gives_way_keeps_its_id(setup):
    p, c, package = setup
    # Client X negotiates an upload, then is held up.
    x, sta = negotiate_task(c, package, "x.7z", PASSWORD, client_task_id=0x0101)
    assert sta == 0
    # Seven more negotiations fill the table of eight ...
    others = [negotiate_task(c, b"o" * 100, "o%d.7z" % i, "pw", client_task_id=0x0200 + i)[0] for i in range(7)]
    # ... and the eighth, a real upload, pushes X's idle task out.
    y, sta = negotiate_task(c, package, "o7.7z", PASSWORD, client_task_id=0x0207)
    assert sta == 0
    p.wait_for("the taskID(%d) has received nothing, released for a new task" % x)

    # X sends its first piece under its id: there is no task, no answer.
    mark = c.received.mark()
    c.send(MODEL_MANAGE_CMD, bytes([1]) + struct.pack("<HH", x, 1) + b"X" * 4096, need_ack=True)
    # The other upload goes through whole. Frames are answered in order, so
    # an answer to X's piece would have come before the first of these.
    send_pieces(c, y, package, piece_size=4096)
    assert [r for r in c.received.items(mark) if r.cmd == MODEL_MANAGE_CMD and len(r.data) == 5
            and struct.unpack_from("<H", r.data, 1)[0] == x] == []
    p.wait_for("task_id(%d) nonexistent" % x)
    assert finish_task(c, y, install_timeout=60) == [0, 2]
    assert y != x and x not in others
    for task_id in others:
        cancel(c, task_id)


def test_a_negotiation_larger_than_any_package_is_answered_refused(setup):
    p, c, _ = setup
    assert negotiate(c, "huge.7z", 1 << 40, 0x0301) == (0, 6)
    p.wait_for("package size(1099511627776) exceeds the largest package(134217728)")


def test_a_negotiation_without_room_is_answered_refused(setup, small_download_dir):
    p, c, _ = setup
    # One task declares all the free space and receives a byte now and then.
    hog, sta = negotiate(c, "hog.7z", small_download_dir, 0x0302)
    assert hog != 0 and sta == 0
    assert piece(c, hog, 1, b"h") == 1
    # Every other negotiation is answered: refused while the room is taken.
    assert negotiate(c, "other.7z", 100000, 0x0303) == (0, 6)
    p.wait_for("package size(100000) exceeds the free space(")
    cancel(c, hog)
    other, sta = negotiate(c, "other.7z", 100000, 0x0304)
    assert other != 0 and sta == 0
    cancel(c, other)


def test_a_card_package_without_room_is_refused_before_the_copy(setup, small_download_dir):
    p, c, _ = setup
    # A card package whose archive (2 MiB of zeros, sparse) is larger than
    # the download folder's free space.
    header = b'{"pkg_type": "ML_PLATE", "pkg_version": "1.0", "pkg_file": "big.7z", ' \
             b'"pkg_md5": "00000000000000000000000000000000", "pkg_size": 2097152}'
    with open("/mnt/big.bin", "wb") as f:
        f.write(header.ljust(8192, b"\x00"))
        f.truncate(8192 + (2 << 20))
    try:
        _, sta, statuses = upload_package(c, None, "big.bin", load_type="card", install_timeout=60)
    finally:
        os.remove("/mnt/big.bin")
    assert (sta, statuses) == (1, [3])
    p.wait_for("package size(2097152) exceeds the free space(%d) of %s" % (small_download_dir, DOWNLOAD_DIR))
    assert "tmp_file file(" not in p.console()
    assert os.listdir(DOWNLOAD_DIR) == []
