"""Model-management tasks under a flood, through the whole process: a client
of our own framing on TCP 37256 negotiates tasks (cmd 0xF1) that never send
a piece, while a viewer watches the RTSP stream. Each negotiation must cost
no descriptor and no task id for good: the process keeps its descriptors,
the camera link comes back after a drop, a new viewer gets the stream, and
a genuine upload afterwards is installed (answered 0, then 2)."""
import os
import struct
import subprocess
import sys
import threading

import pytest

from links_e2e_util import SRC, CameraSim, SdkClient, alive, start, wait_until
from clients import MODEL_MANAGE_CMD, negotiation_body, upload_package  # tools/clients  # noqa: E402
from test_model_upload_e2e import make_package
from viewer_util import URL, describe_status, make_access_units

sys.path.insert(0, os.path.join(SRC, "tools", "models"))
import provision  # noqa: E402

BINARY_DIR = os.environ["OCULON_BINARY_DIR"]

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

WIDTH, HEIGHT, FPS = 640, 512, 10
# Descriptors the process may gain during the flood for reasons of its own
# (a viewer's media, a reconnecting link); one per negotiation would be
# hundreds.
FD_MARGIN = 32
BATCH = 1000


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    provision.provision("/", plate=True, archive_dir=os.path.join(BINARY_DIR, "tools/models/root/app/models"))
    units = make_access_units(1, WIDTH, HEIGHT, FPS, rate=FPS, gop=FPS)
    sim = CameraSim(codec=1, width=WIDTH, height=HEIGHT, stream_interval=1.0 / FPS,
                    stream_source=lambda n: units[(n - 1) % len(units)]).start()
    p = start()
    package = make_package(str(tmp_path_factory.mktemp("pkg")), "floodPw", list("ABCDEFGHJ"))
    try:
        p.wait_for("model manage init done!", timeout=60)
        # The client holds the camera link (its keep-alives run all along).
        with SdkClient(keepalive=2.0, send_keepalive_now=True) as c:
            sim.wait_connections(1, timeout=10)
            yield p, sim, c, package
        assert alive(p), "the process ended"
    finally:
        p.stop(timeout=20)
        sim.stop()


def descriptors(p):
    return len(os.listdir(f"/proc/{p.proc.pid}/fd"))


def flood(c, count, task_type, load_type=0):
    """Negotiates `count` tasks that never send, BATCH frames at a time, each
    batch awaited by the answer to its last; the answers."""
    answers = []
    for first in range(0, count, BATCH):
        n = min(BATCH, count - first)
        mark = c.received.mark()
        raw = b""
        for i in range(first, first + n):
            body = negotiation_body(task_type, load_type, "9.9", "flood%d.7z" % i, "pw", "0" * 32, 1000)
            raw += c.build(MODEL_MANAGE_CMD, bytes([0]) + struct.pack("<H", i & 0xFFFF) + body, need_ack=True)[0]
        c.send_raw(raw)
        last = (first + n - 1) & 0xFFFF
        c.received.wait(lambda r: r.cmd == MODEL_MANAGE_CMD and len(r.data) == 6 and r.data[0] == 0
                        and struct.unpack_from("<H", r.data, 3)[0] == last, timeout=30, since=mark)
        answers += [r for r in c.received.items(mark) if r.cmd == MODEL_MANAGE_CMD and len(r.data) == 6]
    return answers


class Viewer:
    """ffmpeg in the camera's namespace copying the stream's packets; counts
    them as they come."""

    def __init__(self):
        self.packets = 0
        self.proc = subprocess.Popen(
            ["nsenter", "--net=/run/devroot/camera.netns", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport",
             "tcp", "-i", URL, "-c", "copy", "-f", "framecrc", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if not line.startswith(b"#"):
                self.packets += 1

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


def test_idle_negotiations_with_a_viewer_cost_nothing_lasting(setup):
    p, sim, c, package = setup
    assert wait_until(lambda: describe_status() == 200, 60), "no stream offered"
    viewer = Viewer()
    try:
        assert wait_until(lambda: viewer.packets >= FPS, 60), "the viewer got no stream"
        before = descriptors(p)
        answers = flood(c, 2000, task_type=0)
        # Every negotiation answered with a task to send to.
        assert len(answers) == 2000
        assert all(struct.unpack_from("<H", a.data, 1)[0] != 0 and a.data[5] == 0 for a in answers)
        after = descriptors(p)
        print("descriptors before", before, "after", after)
        assert after <= before + FD_MARGIN
        assert alive(p)
        seen = viewer.packets
        assert wait_until(lambda: viewer.packets >= seen + FPS, 30), "the viewer's stream stopped"
    finally:
        viewer.close()
    assert describe_status() == 200  # a new viewer gets the stream

    # The camera link comes back after a drop.
    connections = sim.connections
    sim.drop()
    sim.wait_connections(connections + 1, timeout=10)

    _, sta, statuses = upload_package(c, package, "plate_flood.7z", "floodPw", piece_size=4096, install_timeout=60)
    assert (sta, statuses) == (0, [0, 2])


def test_negotiations_of_unserved_types_leave_task_ids_for_an_upload(setup):
    p, _, c, package = setup
    # Every task id there is, and then some, of the two types not served.
    answers = flood(c, 65535, task_type=1)
    answers += flood(c, 1000, task_type=2)
    assert len(answers) == 66535
    assert all(struct.unpack_from("<H", a.data, 1)[0] != 0 for a in answers)
    _, sta, statuses = upload_package(c, package, "plate_flood2.7z", "floodPw", piece_size=4096,
                                      install_timeout=60)
    assert (sta, statuses) == (0, [0, 2])
    assert alive(p)
