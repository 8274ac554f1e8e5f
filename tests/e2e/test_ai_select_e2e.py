"""Target selections repeated on a still picture, through TCP 37256 in the
real process: the device root provisioned with the models archive and an
AI-on configuration, the camera simulator playing a still picture of the
camera scene (tools/camsim/scene.py, its first frame: the red, green and
blue squares standing), the AI switched on with cmd 0xA3 and targets
selected and cancelled with cmd 0xAA, as a client's "lock the centre"
button would, over and over.

On a still picture a point on the blue square stays on it however late the
engine's picture is, and a box around it locks on the same detection with
the same centre every time. Each selection is answered exactly once on
TCP 37256: at once (1 for a cancel), or later by the engine (1 locked, 0
nothing found there); 255 is never sent. A lock shows in the target
reports the camera receives (cmd 0xAB, state 0 located)."""
import os
import sys

import pytest

from links_e2e_util import CameraSim, SdkClient, match, running, wait_until
from viewer_util import describe_status, make_access_units
import scene  # tools/camsim, on the path through links_e2e_util  # noqa: E402

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "models"))
import provision  # noqa: E402

WIDTH, HEIGHT, FPS = 1280, 720, 30
CLIP = FPS  # the camera's loop: one second of the same picture, a key frame every half
SCALE = float(os.environ.get("OCULON_TEST_TIMEOUT_SCALE", "1"))
# Bound for the engine's answer to a selection and for the lock's first
# report: pictures on their way, the AI's pacing, a loaded machine.
ANSWER_TIMEOUT = 20 * SCALE

_, BX1, BY1, BX2, BY2 = scene.boxes(0, WIDTH, HEIGHT, FPS)[2]  # the blue square, frame pixels
MARGIN = 8


def request(track_flag, x0, y0, x2=0, y2=0):
    """A 0xAA request: track flag, p0, p2 (0 for a point)."""
    return bytes([track_flag]) + b"".join(v.to_bytes(2, "little") for v in (x0, y0, x2, y2))


def empty_point():
    """A point whose 100 x 100 selection rectangle meets no square."""
    squares = scene.boxes(0, WIDTH, HEIGHT, FPS)
    for y in range(60, HEIGHT - 60, 20):
        for x in range(60, WIDTH - 60, 20):
            if all(x + 50 + MARGIN < x1 or x - 50 - MARGIN > x2 or y + 50 + MARGIN < y1 or y - 50 - MARGIN > y2
                   for _, x1, y1, x2, y2 in squares):
                return x, y
    raise AssertionError("no empty place in the scene")


POINT = request(1, (BX1 + BX2) // 2, (BY1 + BY2) // 2)
BOX = request(1, BX1 - MARGIN, BY1 - MARGIN, BX2 + MARGIN, BY2 + MARGIN)
EMPTY = request(1, *empty_point())
# A box on the pattern where no square is: no detection covers it, so KCF
# follows it (answered 1; its reports say KCF tracking, not located).
_EX, _EY = empty_point()
KCF_BOX = request(1, _EX - 50, _EY - 50, _EX + 50, _EY + 50)
CANCEL = request(0, 0, 0)

# Per sequence: (request, its one answer, whether the camera then sees the
# target located).
SEQUENCES = {
    "the same point after a cancel": [(POINT, 1, True), (CANCEL, 1, False)] * 3,
    "the same box after a cancel": [(BOX, 1, True), (CANCEL, 1, False)] * 3,
    # A point on nothing ends its selection (0), and the same point again is
    # tried again. A cancel with no selection active is a point selection
    # at (0, 0), where nothing is: tried, and answered 0 as well.
    "nothing there": [(EMPTY, 0, False), (EMPTY, 0, False), (CANCEL, 0, False), (POINT, 1, True), (CANCEL, 1, False)],
    # The cancel of a KCF track comes back before the tracker has taken up
    # its stop (it waits one 10 ms step); the point sent right after its
    # answer is still tried and answered.
    "a point right after a KCF track is cancelled": [(KCF_BOX, 1, False), (CANCEL, 1, False), (POINT, 1, True),
                                                      (CANCEL, 1, False)] * 3,
}


@pytest.fixture(scope="module")
def sim():
    built = os.path.join(os.environ["OCULON_BINARY_DIR"], "tools", "models", "root", "app", "models")
    provision.provision("/", archive_dir=built if os.path.exists(built) else None)
    units = make_access_units(1, WIDTH, HEIGHT, CLIP, rate=FPS, gop=FPS // 2, still=True)
    s = CameraSim(codec=1, width=WIDTH, height=HEIGHT, stream_interval=1.0 / FPS,
                  stream_source=lambda n: units[(n - 1) % CLIP]).start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def oculon(sim):
    rc = yield from running()
    assert rc == 255


@pytest.fixture(scope="module")
def sdk(sim, oculon):
    """The TCP 37256 client (its keep-alive keeps the camera link and the
    video up), once the module streams and the AI engine has set up."""
    with SdkClient(keepalive=1, send_keepalive_now=True) as c:
        sim.wait_connections(1, timeout=5)
        assert wait_until(lambda: sim.sent_stream >= FPS, 30), "the camera never streamed"
        assert wait_until(lambda: describe_status() == 200, 30), "no stream offered"
        assert wait_until(lambda: switch(c, 1) == b"\x01\x00", 60 * SCALE), "the AI never came up"
        yield c


def switch(client, on):
    """0xA3 {on} with need-ack; the answer {state, status}."""
    return client.request(0xA3, bytes([on]), timeout=5).data


@pytest.mark.parametrize("steps", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_each_selection_is_answered_once(sim, sdk, steps):
    # From a fresh start: the AI off (which ends any selection) and on.
    assert switch(sdk, 0) == b"\x00\x00"
    assert switch(sdk, 1) == b"\x01\x00"
    start = sdk.received.mark()
    for i, (req, answer, located) in enumerate(steps):
        tmark, cmark = sdk.received.mark(), sim.received.mark()
        sdk.send(0xAA, req, need_ack=True)
        try:
            got = sdk.received.wait(match(cmd=0xAA), timeout=ANSWER_TIMEOUT, since=tmark).data
        except TimeoutError:
            pytest.fail(f"step {i} ({req.hex()}): no answer within {ANSWER_TIMEOUT} s")
        assert got == bytes([answer]), f"step {i} ({req.hex()}): answered {got.hex()}, not {answer}"
        if located:
            sim.received.wait(lambda r: r.cmd == 0xAB and len(r.data) == 10 and r.data[9] == 0,
                              timeout=ANSWER_TIMEOUT, since=cmark)
    # A fence: a tracking-state query answered after every step's answer.
    assert sdk.request(0xAC, b"").data == b"\x01"
    answers = [r.data for r in sdk.received.items(start) if r.cmd == 0xAA]
    assert answers == [bytes([a]) for _, a, _ in steps], "one answer per selection, none of them 255"
