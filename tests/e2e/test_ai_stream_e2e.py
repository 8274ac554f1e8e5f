"""The annotated stream end to end: the real process in a device root
provisioned with the models archive and an AI-on configuration
(tools/models/provision.py), the camera simulator playing the camera scene
(tools/camsim/scene.py: red, green and blue squares moving over a washed-out
pattern), the AI switched on and off with cmd 0xA3 on TCP 37256 as an
outside tool would, and what a viewer of the RTSP stream sees, decoded by
ffmpeg.

With the AI on and no target selected, every square the colour-key model
finds is framed by white corner brackets; pixels away from the drawings stay
the camera's. With the AI off again the stream is the camera's picture.
Frames the system drops on the way (a full decoder input, the AI's pacing)
leave gaps, and after a camera frame the full decoder input refused the
picture stands still until the loop's next key frame: each received picture
is matched to the camera picture it shows before it is checked, and two in
three pictures after a switch must show the expected state cleanly.

A point selection locks the moving blue square: the engine reports it
tracked (state 0) and the stream shows the locked target's box around the
square, picture after picture, for the whole watch.

The command-port rows that need the running engine are here too (the others
are in test_ai_commands_e2e.py), each link's requests and answers read by
the independent framing module through the link clients."""
import os
import subprocess
import sys
import threading

import numpy
import pytest

from links_e2e_util import CameraSim, SdkClient, SerialClient, UdpClient, match, running, wait_until
from clients import lock_ended  # tools/clients, on the path through links_e2e_util  # noqa: E402
from oculon_proc import LOCKS_A_MOVING_TARGET, NEEDS_REAL_TIME_AI
from viewer_util import URL, describe_status, gray_frames, make_access_units
from rtsp_fixtures import CAMERA_NS  # tests/rtsp, on the path through viewer_util  # noqa: E402
import scene  # tools/camsim, on the path through links_e2e_util  # noqa: E402
import stream_look  # tools/rtsp, on the path through viewer_util  # noqa: E402

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "models"))
import provision  # noqa: E402

WIDTH, HEIGHT, FPS = 1280, 720, 30
LOOP = scene.loop_frames(FPS)  # the camera's loop (the main job's), in frames
FRAMES = 12          # pictures of the new state checked after a switch
# Plain pictures a new viewer may still get after 0xA3 {1} is answered. A
# new media starts at the live picture, so these are the server's own drop
# and the pictures encoded before the engine's first drawn frame (none were
# seen); the bound is kept loose, as the engine's start on a loaded machine
# is not what this test judges.
LATE_PLAIN = 8 * FPS
# Drawn pictures a new viewer may still get after 0xA3 {0} is answered. A
# new media starts at the live picture (the encoder's backlog is dropped),
# so what remains is the server's own drop, at most a second of pictures
# read before the viewer's PLAY (then it drops what nobody takes), and the
# live delay: the pictures the AI took before the switch, still drawn and
# encoded, well under half a second. A return of the backlog (about 100
# pictures) fails this.
LATE_DRAWN = int((1.0 + 0.5) * FPS)
LABELS = 3           # red, green, blue
# A drawn white box is the detector's box of its square: each side within
# scene.box_tolerance of the square's, drawn 2 pixels wide.
CORNER_SLACK = scene.box_tolerance(WIDTH, HEIGHT) + 4
# Drawn white: bright, and well above the camera's own picture there.
WHITE_LUMA = 170
WHITE_GAIN = 40
STRAY_WHITE = 100    # white pixels allowed away from the boxes (coding noise; one box draws 700 or more)
# Luma PSNR of the undrawn pixels against the camera's picture: the road
# through the AI converts each frame to BGR and back and re-encodes it.
PSNR_FLOOR = 30.0
# Camera frames the system drops on a loaded machine hold the picture still
# until the next key frame: the new state must show in this many
# consecutive clean pictures, wherever they fall.
CLEAN_RUN = FRAMES // 2


class Clip:
    """The camera's loop: its access units, their pictures (luma) and the
    squares in each."""

    def __init__(self):
        # A key frame every half second: a camera frame the system drops
        # holds the picture still only until the next one.
        self.units = make_access_units(1, WIDTH, HEIGHT, LOOP, rate=FPS, gop=FPS // 2)
        self.loop = stream_look.Loop(self.units, WIDTH, HEIGHT, FPS, keep_luma=True)
        self.luma = self.loop.luma
        assert len(self.luma) == LOOP

    def squares(self, k):
        return scene.boxes(k, WIDTH, HEIGHT, FPS)


@pytest.fixture(scope="module")
def clip():
    return Clip()


@pytest.fixture(scope="module")
def sim(clip):
    built = os.path.join(os.environ["OCULON_BINARY_DIR"], "tools", "models", "root", "app", "models")
    provision.provision("/", archive_dir=built if os.path.exists(built) else None)
    s = CameraSim(codec=1, width=WIDTH, height=HEIGHT, stream_interval=1.0 / FPS,
                  stream_source=lambda n: clip.units[(n - 1) % LOOP]).start()
    s.clip = clip
    yield s
    s.stop()


@pytest.fixture(scope="module")
def oculon(sim):
    rc = yield from running()
    assert rc == 255


@pytest.fixture(scope="module")
def sdk(sim, oculon):
    """The TCP 37256 client (its keep-alive keeps the camera link and the
    video up), once the module streams and the AI engine has set up: until
    then a switch-on answers state 0, status 0."""
    with SdkClient(keepalive=1, send_keepalive_now=True) as c:
        sim.wait_connections(1, timeout=5)
        assert wait_until(lambda: sim.sent_stream >= FPS, 30), "the camera never streamed"
        assert wait_until(lambda: describe_status() == 200, 30), "no stream offered"
        assert wait_until(lambda: switch(c, 1) == b"\x01\x00", 60), "the AI never came up"
        assert switch(c, 0) == b"\x00\x00"
        yield c


def switch(client, on):
    """0xA3 {on} with need-ack; the answer {state, status}."""
    return client.request(0xA3, bytes([on]), timeout=5).data


# ---------------------------------------------------------------------------
# What the viewer sees.

def best_source(picture, clip, after=None):
    """Index of the camera picture this received picture shows: the loop's
    pictures differ everywhere, the drawings cover little."""
    return clip.loop.match(picture, after)


def added_white(picture, source):
    p = picture.astype(numpy.int16)
    return (p >= WHITE_LUMA) & (p - source.astype(numpy.int16) >= WHITE_GAIN)


def psnr(a, b, mask):
    d = a.astype(numpy.float32)[mask] - b.astype(numpy.float32)[mask]
    return float(10 * numpy.log10(255.0 * 255.0 / max(float(numpy.mean(numpy.square(d))), 1e-10)))


def expected_boxes(squares):
    """Per square, the drawn box: the square's own (x1, y1, x2, y2)."""
    return [(x1, y1, x2, y2) for _, x1, y1, x2, y2 in squares]


def corners_drawn(white, source, box):
    """How many of the box's corners have white brackets near them. Corners
    outside the picture (the box is clipped there) and corners on a bright
    part of the camera's picture (white on white cannot be told apart) count
    as drawn."""
    x1, y1, x2, y2 = box
    h, w = white.shape
    t = int(CORNER_SLACK)
    found = 0
    for cx, cy in ((x1, y1), (x2, y1), (x2, y2), (x1, y2)):
        if not (0 <= cx < w and 0 <= cy < h):
            found += 1
            continue
        rows, cols = slice(max(0, cy - t), min(h, cy + t + 1)), slice(max(0, cx - t), min(w, cx + t + 1))
        found += int(white[rows, cols].sum() >= 4 or float(source[rows, cols].mean()) >= WHITE_LUMA - WHITE_GAIN)
    return found


def away_from(boxes, shape):
    mask = numpy.ones(shape, dtype=bool)
    t = int(CORNER_SLACK) + 4
    for x1, y1, x2, y2 in boxes:
        mask[max(0, y1 - t):max(0, y2 + t + 1), max(0, x1 - t):max(0, x2 + t + 1)] = False
    return mask


def look(pictures, clip):
    """Per received picture: (every square boxed, PSNR away from the boxes,
    white pixels away from the boxes, white pixels anywhere, PSNR of the
    whole picture)."""
    out = []
    k = None
    for pic in pictures:
        k = best_source(pic, clip, k)
        src = clip.luma[k]
        boxes = expected_boxes(clip.squares(k))
        white = added_white(pic, src)
        away = away_from(boxes, pic.shape)
        everywhere = numpy.ones(pic.shape, dtype=bool)
        out.append((all(corners_drawn(white, src, b) == 4 for b in boxes), psnr(pic, src, away),
                    int(white[away].sum()), int(white.sum()), psnr(pic, src, everywhere)))
    return out


@pytest.mark.skipif(**NEEDS_REAL_TIME_AI)
def test_boxes_around_the_squares_then_the_camera_picture_again(sim, oculon, sdk):
    mark = sim.received.mark()
    assert switch(sdk, 1) == b"\x01\x00"
    assert sdk.request(0xA2, b"").data == b"\x01"
    sim.received.wait(lambda r: r.cmd == 0xA3 and r.data == b"\x01" and r.need_ack, timeout=5, since=mark)

    seen = look(gray_frames(URL, WIDTH, HEIGHT, frames=LATE_PLAIN + FRAMES, distinct=True), sim_clip(sim))
    print("AI on:", [(b, round(p, 1), w) for b, p, w, _, _ in seen])
    # Pictures from before the switch come first and are plain; from the
    # first drawn one on, the pictures show a box around every square.
    first = next((i for i, (b, _, _, _, _) in enumerate(seen) if b), len(seen))
    print("plain pictures after the switch on:", first)
    assert first <= LATE_PLAIN, seen
    good = [b and p >= PSNR_FLOOR and w <= STRAY_WHITE for b, p, w, _, _ in seen[first:]]
    assert longest_run(good) >= CLEAN_RUN, seen

    mark = sim.received.mark()
    assert switch(sdk, 0) == b"\x00\x00"
    sim.received.wait(lambda r: r.cmd == 0xA3 and r.data == b"\x00", timeout=5, since=mark)
    seen = look(gray_frames(URL, WIDTH, HEIGHT, frames=LATE_DRAWN + FRAMES, distinct=True), sim_clip(sim))
    print("AI off:", [(round(p, 1), w) for _, _, _, w, p in seen])
    # Frames the AI took before the switch may still arrive drawn; from the
    # first plain one on, every picture is the camera's.
    first = next((i for i, (_, _, _, w, _) in enumerate(seen) if w <= STRAY_WHITE), len(seen))
    print("drawn pictures after the switch off:", first)
    assert first <= LATE_DRAWN, seen
    good = [p >= PSNR_FLOOR and w <= STRAY_WHITE for _, _, _, w, p in seen[first:]]
    assert longest_run(good) >= CLEAN_RUN, seen


def longest_run(flags):
    """The longest run of consecutive true values."""
    best = run = 0
    for f in flags:
        run = run + 1 if f else 0
        best = max(best, run)
    return best


def sim_clip(sim):
    return sim.clip


# ---------------------------------------------------------------------------
# Command-port rows that need the running engine.

def point_request(x, y):
    """A point selection with track flag 1 (p2 = 0)."""
    return bytes([1]) + x.to_bytes(2, "little") + y.to_bytes(2, "little") + bytes(4)


def blue_square_centre(sim, lead):
    """Where the blue square (the slowest) is `lead` frames after the
    camera's newest frame (negative: before)."""
    _, x1, y1, x2, y2 = scene.boxes((sim.sent_stream - 1 + lead) % LOOP, WIDTH, HEIGHT, FPS)[2]
    return (x1 + x2) // 2, (y1 + y2) // 2


# How far behind the camera's newest frame the engine's picture may be: the
# stream queue, the decoder and the AI's own pacing (slow on a loaded
# machine). A point selection finds a square within about 100 pixels, half
# a second of the blue square's motion; each try assumes a longer delay.
SELECT_LEADS = (0, -15, -30, -45, -60, -75)


def test_engine_rows(sim, oculon, sdk):
    assert switch(sdk, 1) == b"\x01\x00"
    # 0xA3 without data answers 00 even without need-ack and changes nothing.
    mark = sdk.received.mark()
    sdk.send(0xA3, b"", need_ack=False)
    assert sdk.received.wait(match(cmd=0xA3), timeout=3, since=mark).data == b"\x00"
    assert sdk.request(0xA2, b"").data == b"\x01"

    # Statistics on: the answer {1, model 0, 3 labels, 3 zero counts}, then a
    # count frame per processed picture, {1, model 0, 3 labels, one count per
    # colour}: every square is counted. The mode is on before the answer goes
    # out, so a count frame of a picture processed meanwhile, of the same
    # form, may still come ahead of it.
    mark = sdk.received.mark()
    sdk.send(0xD5, b"\x01", need_ack=True)
    answer = bytes([1, 0, LABELS]) + bytes(LABELS)
    sdk.received.wait(lambda r: r.cmd == 0xD5 and r.data == answer, timeout=3, since=mark)
    assert all(r.data[:3] == bytes([1, 0, LABELS]) for r in sdk.frames(0xD5, mark)), sdk.frames(0xD5, mark)
    counts = sdk.received.wait(lambda r: r.cmd == 0xD5 and len(r.data) == 3 + LABELS and all(r.data[3:]),
                               timeout=10, since=mark)
    assert counts.data[:3] == bytes([1, 0, LABELS]) and all(1 <= c <= 4 for c in counts.data[3:]), counts.data
    # Statistics off: count frames of pictures processed before the request
    # may still come ahead of its answer {0, 0}.
    mark = sdk.received.mark()
    sdk.send(0xD5, b"\x00", need_ack=True)
    answer = sdk.received.wait(lambda r: r.cmd == 0xD5 and len(r.data) != 3 + LABELS, timeout=3, since=mark)
    assert answer.data == b"\x00\x00"

    udp = UdpClient()
    serial = SerialClient()
    try:
        # UDP report switch on: the target reports of the lock below come as
        # small cmd 0x0A.
        assert udp.request(0x09, b"\x01").data == b"\x01"
        assert udp.request(0x08, b"").data == b"\x03"  # AI on, no detection lock

        # A point on the blue square from the serial link: no answer now
        # (255), then serial 0x06 {01} and TCP 37256 0xAA {01} once the
        # engine locks. A point the square has already left answers 0 on
        # both (a failed selection): the next try aims further back.
        for lead in SELECT_LEADS:
            smark, tmark, umark = serial.received.mark(), sdk.received.mark(), udp.received.mark()
            x, y = blue_square_centre(sim, lead)
            serial.send(0x06, point_request(x, y), need_ack=False)
            late = serial.received.wait(match(cmd=0x06), timeout=20, since=smark)
            assert sdk.received.wait(match(cmd=0xAA), timeout=5, since=tmark).data == late.data
            if late.data == b"\x01":
                break
        assert late.data == b"\x01"
        assert [r.data for r in serial.received.items(smark) if r.cmd == 0x06] == [b"\x01"]
        # The lock's target reports reach the UDP peer as small cmd 0x0A:
        # the first, of the picture the target was locked in, says tracking.
        report = udp.received.wait(match(cmd=0x0A), timeout=20, since=umark)
        assert len(report.data) == 10 and report.data[9] == 0, report.data

        # Report switch off: after its answer and a fence, no more reports.
        assert udp.request(0x09, b"\x00").data == b"\x00"
        udp.request(0x01, b"")
        umark = udp.received.mark()
        assert udp.request(0x01, b"").data == bytes.fromhex("00010188")
        assert not [r for r in udp.received.items(umark) if r.cmd == 0x0A]
    finally:
        udp.close()
        serial.close()

    # Off ends the lock: the client hears that tracking ended, the camera
    # gets the idle report and the AI's off state.
    cmark, tmark = sim.received.mark(), sdk.received.mark()
    assert switch(sdk, 0) == b"\x00\x00"
    assert sdk.received.wait(match(cmd=0xAC), timeout=3, since=tmark).data == b"\x01"
    sim.received.wait(lambda r: r.cmd == 0xAB and r.data[:8] == bytes(8) and r.data[9] == 3, timeout=5, since=cmark)
    sim.received.wait(lambda r: r.cmd == 0xA3 and r.data == b"\x00", timeout=5, since=cmark)
    assert sdk.request(0xAC, b"").data == b"\x01"


# ---------------------------------------------------------------------------
# A lock on the moving blue square, as a viewer and the camera see it.

TARGET = 2            # the blue square
LOCK_WATCH = 10       # seconds of camera pictures the lock is checked over
# Shares of the target reports that say "tracking" (state 0) and of the
# pictures that show the target's box around the square: nearly all (about
# 1 in 100 pictures misses a corner on a loaded machine).
TRACKING_SHARE = 0.95
BOXED_SHARE = 0.9
# The drawn box is the tracker's estimate of the square (its Kalman state),
# a few pixels behind a moving square: each corner's colour within this many
# pixels of the square's corner.
TARGET_SLACK = 12


class LockViewer:
    """Reads the stream (ffmpeg in the camera's namespace, yuv420p) in a
    thread and classes each picture: the camera picture it shows and at how
    many of the target square's corners the target's box is drawn."""

    def __init__(self, clip):
        self.clip = clip
        self.seen = []  # (camera picture, corners)
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([*CAMERA_NS, "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                      "-i", URL, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                      "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        k = None
        for picture in stream_look.read_pictures(self.proc.stdout, WIDTH, HEIGHT):
            k = self.clip.loop.match(picture[0], k, video_range=True)
            corners = self.clip.loop.target_corners(k, picture, TARGET, TARGET_SLACK)
            with self.cond:
                self.seen.append((k, corners))
                self.cond.notify_all()

    def count(self):
        with self.cond:
            return len(self.seen)

    def locked_watch(self):
        """The pictures from the first with the target's box on: (camera
        frames they span, their corner counts)."""
        with self.cond:
            seen = list(self.seen)
        first = next((i for i, (_, c) in enumerate(seen) if c == 4), None)
        if first is None:
            return 0, []
        span, previous = 0, seen[first][0]
        for k, _ in seen[first + 1:]:
            span += (k - previous) % LOOP
            previous = k
        return span, [c for _, c in seen[first:]]

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.thread.join(timeout=10)


@pytest.mark.skipif(**LOCKS_A_MOVING_TARGET)
def test_a_lock_by_point_on_the_moving_square_holds(sim, oculon, sdk):
    assert switch(sdk, 1) == b"\x01\x00"
    viewer = LockViewer(sim.clip)
    try:
        # The viewer watches first, then selects, as an operator does (the
        # engine was seen to miss about 13 camera frames just as a first
        # viewer joined, the server starting its media).
        assert wait_until(lambda: viewer.count() >= FPS, 30), "the stream showed nothing"
        # A point on the blue square (TCP 37256): answered 1 once the engine
        # locks; a point the square has already left answers 0 and the next
        # try aims further back.
        for lead in SELECT_LEADS:
            tmark = sdk.received.mark()
            x, y = blue_square_centre(sim, lead)
            sdk.send(0xAA, point_request(x, y), need_ack=True)
            result = sdk.received.wait(match(cmd=0xAA), timeout=20, since=tmark).data
            if result == b"\x01":
                break
        assert result == b"\x01", "no target locked on the blue square"
        cmark, tmark = sim.received.mark(), sdk.received.mark()

        # The watch: LOCK_WATCH seconds of camera pictures from the first
        # that shows the target's box (the viewer may lag the camera).
        assert wait_until(lambda: viewer.locked_watch()[0] >= LOCK_WATCH * FPS, 30 + 3 * LOCK_WATCH), \
            f"the stream did not show {LOCK_WATCH} s of the lock: {viewer.locked_watch()}"
        _, corners = viewer.locked_watch()
        reports = [r.data for r in sim.received.items(cmark) if r.cmd == 0xAB]
        ended = [r for r in sdk.received.items(tmark) if lock_ended(r)]
        tracking = sum(len(r) >= 10 and r[9] == 0 for r in reports)
        boxed = sum(c == 4 for c in corners)
        print(f"reports: {tracking} of {len(reports)} tracking; pictures: {boxed} of {len(corners)} with the "
              f"target's box around the square; corners per picture: {corners}")
        assert not ended, ended
        assert len(reports) >= LOCK_WATCH and tracking >= TRACKING_SHARE * len(reports), reports
        assert boxed >= BOXED_SHARE * len(corners), corners
    finally:
        viewer.close()

    # Off ends the lock (the client hears it).
    tmark = sdk.received.mark()
    assert switch(sdk, 0) == b"\x00\x00"
    assert sdk.received.wait(match(cmd=0xAC), timeout=3, since=tmark).data == b"\x01"
