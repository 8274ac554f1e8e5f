"""A viewer that joins the stream of the real process sees the live picture.

The camera simulator plays the camera scene with a frame counter drawn into
it (tools/rtsp/viewer_delay.py); each picture a viewer decodes (ffmpeg in
the camera's namespace) tells which camera frame it shows, so its age is the
time from the camera's send of that frame to its decode.

While nobody watches, the encoder's stream buffer fills with what nobody
takes (seconds of pictures). A viewer that joins then, and one that joins
while another watches, must start from the live picture, not from that
backlog; and after the AI has been switched off (0xA3 {0} answered), a
viewer joining then must not get pictures drawn while it was on."""
import os
import statistics
import sys
import tempfile
import time

import numpy
import pytest

from links_e2e_util import CameraSim, SdkClient, running, wait_until
from oculon_proc import NEEDS_REAL_TIME_AI

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "rtsp"))
sys.path.insert(0, os.path.join(SRC, "tools", "models"))
import provision  # noqa: E402
import viewer_delay  # noqa: E402

WIDTH, HEIGHT, FPS = 640, 512, 30
# Nobody watches this long before a viewer joins: the encoder meanwhile
# holds what nobody took (its stream buffer fills in about 4 s).
IDLE_S = 5.0
# The oldest a joining viewer's first pictures may be, camera send to
# decode: the live picture is about 0.1 s old here (the camera link, the
# decoder, the encoder, the client's decoder). On a loaded machine the
# client's own DESCRIBE to PLAY adds to the first pictures: what the
# encoder makes meanwhile waits for the PLAY, up to the server's 1 s before
# it drops what nobody takes. The backlog would be IDLE_S or more.
LIVE_S = 1.5
WATCH = FPS  # pictures each viewer's ages are judged on (about a second)
# The first picture and the median of the first second must be live: a
# viewer started on the backlog stays that far behind.
# A drawing: white pixels the camera's picture does not have (the AI's
# corner brackets; one box draws a few hundred); coding noise gives a few.
WHITE_LUMA = 170
WHITE_GAIN = 40
STRAY_WHITE = 60
# After 0xA3 {0} is answered, pictures the AI took before may still be
# drawn and encoded for a few frame times; a viewer joins after this.
AFTER_OFF_S = 1.0
# Under ThreadSanitizer the process decodes and encodes well below the
# camera's 30 pictures a second (measured: about 9 at 640 x 512), so no
# picture a viewer gets can be live.
LIVE_VIDEO = dict(condition=os.environ.get("OCULON_SANITIZER") == "thread",
                  reason="under ThreadSanitizer the video road is slower than the camera")


@pytest.fixture(scope="module")
def clip():
    d = tempfile.mkdtemp()
    path = viewer_delay.make_clip(os.path.join(d, "camera.h264"), WIDTH, HEIGHT, FPS)
    return path, viewer_delay.access_units(path)


@pytest.fixture(scope="module")
def camera(clip):
    built = os.path.join(os.environ["OCULON_BINARY_DIR"], "tools", "models", "root", "app", "models")
    provision.provision("/", archive_dir=built if os.path.exists(built) else None)
    cam = viewer_delay.Camera(clip[1])
    sim = CameraSim(codec=1, width=WIDTH, height=HEIGHT, stream_interval=1.0 / FPS, stream_source=cam).start()
    yield cam, sim
    sim.stop()


@pytest.fixture(scope="module")
def oculon(camera):
    rc = yield from running()
    assert rc == 255


@pytest.fixture(scope="module")
def sdk(camera, oculon):
    """The TCP 37256 client (its keep-alive keeps the camera link and the
    video up), once the stream is offered and the AI engine has set up."""
    _, sim = camera
    with SdkClient(keepalive=1, send_keepalive_now=True) as c:
        sim.wait_connections(1, timeout=5)
        assert wait_until(lambda: sim.sent_stream >= FPS, 30), "the camera never streamed"
        assert wait_until(lambda: viewer_delay.describe_status() == 200, 60), "no stream offered"
        assert wait_until(lambda: switch(c, 1) == b"\x01\x00", 60), "the AI never came up"
        assert switch(c, 0) == b"\x00\x00"
        yield c


def switch(client, on):
    """0xA3 {on} with need-ack; the answer {state, status}."""
    return client.request(0xA3, bytes([on]), timeout=5).data


def watch(camera, keep=0):
    """A viewer that has decoded WATCH pictures (and kept the first `keep`)."""
    v = viewer_delay.Viewer(WIDTH, HEIGHT, keep=keep)
    ok = v.wait(WATCH, 60)
    v.stop()
    assert ok, f"{len(v.pictures)} pictures; ffmpeg: {v.errors()}"
    return v


def ages(viewer, camera):
    got = viewer.ages(camera)
    assert len(got) >= WATCH // 2, f"the frame counter read on {len(got)} of {len(viewer.pictures)} pictures"
    return [round(a, 3) for _, a in got]


@pytest.mark.skipif(**LIVE_VIDEO)
def test_a_joining_viewer_starts_from_the_live_picture(camera, oculon, sdk):
    cam, sim = camera
    time.sleep(IDLE_S)  # the condition under test: nobody has watched for a while
    a = viewer_delay.Viewer(WIDTH, HEIGHT)
    try:
        assert a.wait(WATCH, 60), f"{len(a.pictures)} pictures; ffmpeg: {a.errors()}"
        first = ages(a, cam)
        print("first viewer:", first)
        assert first[0] <= LIVE_S, first
        assert statistics.median(first) <= LIVE_S, first

        # A second viewer joins while the first watches: it is live too.
        b = watch(cam)
        second = ages(b, cam)
        print("second viewer:", second)
        assert second[0] <= LIVE_S, second
        assert statistics.median(second) <= LIVE_S, second
    finally:
        a.stop()


# Seconds two viewers of two spellings of the address watch side by side.
SIDE_S = 4.0
# A viewer pauses this long, then plays again (the test's input).
PAUSE_S = 6.0


def decoder_errors(viewer):
    """The lines of a viewer's ffmpeg error text that are not the raw-video
    muxer's word on two pictures with one time stamp (frames the server read
    in one burst may share one), nor ffmpeg's count of a repeated line."""
    return [line for line in viewer.errors().splitlines()
            if line.strip() and "non monotonically increasing dts" not in line
            and "Last message repeated" not in line]


def codes_between(viewer, start, end):
    """The frame counters of a viewer's pictures that came between start and
    end (monotonic)."""
    return {c for at, c in list(viewer.pictures) if c is not None and start <= at <= end}


@pytest.mark.skipif(**LIVE_VIDEO)
@pytest.mark.parametrize("tail", ["/", "?x=1"], ids=["slash", "query"])
def test_viewers_of_two_spellings_of_the_address_share_the_stream(camera, oculon, sdk, tail):
    """A viewer of the exact address, and one of the same address with a
    tail a player adds (a trailing slash, a query): both watch the one
    shared stream, every picture to each, and the first decodes without an
    error while the other watches. Two media would take turns at the one
    encoder channel: each viewer would get some of the pictures, and the
    second's media, started as a joiner, the backlog. A third viewer joining
    while they watch starts from the live picture."""
    cam, _ = camera
    a = viewer_delay.Viewer(WIDTH, HEIGHT)
    b = c = None
    try:
        assert a.wait(WATCH, 60), f"{len(a.pictures)} pictures; ffmpeg: {a.errors()}"
        b = viewer_delay.Viewer(WIDTH, HEIGHT, url=viewer_delay.URL + tail)
        assert b.wait(1, 60), f"no picture; ffmpeg: {b.errors()}"
        joined = b.pictures[0][0]
        assert wait_until(lambda: b.pictures[-1][0] >= joined + 1.0 + SIDE_S, 60), "the second viewer stalled"
        second = ages(b, cam)
        c = viewer_delay.Viewer(WIDTH, HEIGHT)
        assert c.wait(WATCH, 60), f"{len(c.pictures)} pictures; ffmpeg: {c.errors()}"
        third = ages(c, cam)
    finally:
        for v in (a, b, c):
            if v is not None:
                v.stop()
    # Side by side (from the second's second second on): the same pictures.
    start, end = joined + 1.0, joined + 1.0 + SIDE_S
    seen = [codes_between(v, start, end) for v in (a, b)]
    print(f"side by side {SIDE_S} s: {len(seen[0])} and {len(seen[1])} pictures, "
          f"{len(seen[0] & seen[1])} alike; second viewer {second[:8]}...; third {third[:8]}...")
    both = seen[0] | seen[1]
    assert len(seen[0] & seen[1]) >= 0.9 * len(both), seen
    assert decoder_errors(a) == [], a.errors()
    assert statistics.median(second) <= LIVE_S, second
    assert third[0] <= LIVE_S, third
    assert statistics.median(third) <= LIVE_S, third


@pytest.mark.skipif(**LIVE_VIDEO)
@pytest.mark.parametrize("beside", [False, True], ids=["alone", "beside-a-viewer"])
def test_a_viewer_that_plays_again_after_a_pause_sees_the_live_picture(camera, oculon, sdk, beside):
    """Our own client (RTP on TCP) plays, pauses PAUSE_S seconds, then plays
    again. From the second second after PLAY on, its pictures are as old as
    before the pause (the live delay), not PAUSE_S older. Beside another
    viewer of the shared stream, that viewer watches on through the pause,
    live, at the stream's rate."""
    cam, _ = camera
    other = viewer_delay.Viewer(WIDTH, HEIGHT) if beside else None
    v = viewer_delay.PausingViewer(WIDTH, HEIGHT)
    try:
        if other is not None:
            assert other.wait(WATCH, 60), f"{len(other.pictures)} pictures; ffmpeg: {other.errors()}"
        assert v.wait(WATCH, 60), f"{len(v.pictures)} pictures; ffmpeg: {v.errors()}"
        before = ages(v, cam)
        paused = time.monotonic()
        v.pause()
        time.sleep(PAUSE_S)  # the condition under test: a pause of some seconds
        played = v.play()
        assert wait_until(lambda: v.pictures[-1][0] >= played + 2.5, 60), "no pictures after PLAY"
        got = v.ages(cam)
        after = [round(age, 3) for at, age in got if played + 1.0 <= at <= played + 2.5]
        print("before the pause:", before[:10], "the first second after PLAY:",
              [round(age, 3) for at, age in got if played <= at < played + 1.0],
              "from the second second on:", after)
        if other is not None:
            during = [age for at, age in other.ages(cam) if paused + 1.0 <= at <= played]
            print("the other viewer during the pause:", len(during), "pictures, ages", during[:10])
    finally:
        v.stop()
        if other is not None:
            other.stop()
    assert statistics.median(before) <= LIVE_S, before
    assert len(after) >= FPS // 2, after
    assert statistics.median(after) <= LIVE_S, after
    assert max(after) <= 2 * LIVE_S, after
    if other is not None:
        assert len(during) >= 0.8 * FPS * (PAUSE_S - 1.0), during
        assert statistics.median(during) <= LIVE_S, during


def drawn(pictures, sources, code):
    """Per picture (arrival, code, luma): white pixels the camera's picture
    does not have, away from the frame counter."""
    away = ~code.strip_mask((HEIGHT, WIDTH))
    out = []
    for _, c, luma in pictures:
        if c is None:
            continue
        p, s = luma.astype(numpy.int16), sources[c].astype(numpy.int16)
        out.append(int((((p >= WHITE_LUMA) & (p - s >= WHITE_GAIN)) & away).sum()))
    return out


@pytest.mark.skipif(**NEEDS_REAL_TIME_AI)
def test_after_the_ai_is_switched_off_a_joining_viewer_sees_no_drawing(clip, camera, oculon, sdk):
    cam, sim = camera
    code = viewer_delay.Barcode(WIDTH, HEIGHT)
    assert switch(sdk, 1) == b"\x01\x00"
    # The AI draws: a viewer sees white boxes around the squares (which
    # also shows that a drawing is told apart from the camera's picture).
    seen = None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        v = watch(cam, keep=WATCH)
        sources = viewer_delay.source_luma(clip[0], WIDTH, HEIGHT, [c for _, c, _ in v.kept if c is not None])
        seen = drawn(v.kept, sources, code)
        if sum(1 for w in seen if w > STRAY_WHITE) >= WATCH // 3:
            break
    print("AI on:", seen)
    assert sum(1 for w in seen if w > STRAY_WHITE) >= WATCH // 3, seen

    # Nobody watches while the AI draws; then the AI goes off.
    time.sleep(IDLE_S)
    assert switch(sdk, 0) == b"\x00\x00"
    time.sleep(AFTER_OFF_S)
    v = watch(cam, keep=WATCH)
    sources = viewer_delay.source_luma(clip[0], WIDTH, HEIGHT, [c for _, c, _ in v.kept if c is not None])
    seen = drawn(v.kept, sources, code)
    print("AI off:", seen, "ages:", ages(v, cam))
    assert len(seen) >= WATCH // 2, f"the frame counter read on {len(seen)} of {len(v.kept)} pictures"
    assert all(w <= STRAY_WHITE for w in seen), seen
