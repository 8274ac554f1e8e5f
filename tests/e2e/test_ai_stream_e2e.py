"""The annotated stream end to end: the real process in a device root that
holds the models, the camera simulator playing moving saturated shapes, the
AI switched on and off with cmd 0xA3 on TCP 37256 as an outside tool would,
and what a viewer of the RTSP stream sees, decoded by ffmpeg.

With the AI on and no target selected, every shape the colour-key model
finds is drawn as a white corner-bracket box; pixels away from the drawings
stay the camera's. With the AI off again the stream is the camera's
picture. Frames the system drops on the way (a full decoder input, the
pipeline's pacing) leave gaps: each received picture is matched to the
camera picture it shows before it is checked.

The command-port rows that need the running engine are here too (the others
are in test_ai_commands_e2e.py): one table per link of request bytes and
answer bytes, read by the independent framing module through the clients."""
import os
import sys

import numpy
import pytest

from links_e2e_util import CameraSim, SdkClient, SerialClient, UdpClient, alive, match, start, wait_until
from viewer_util import URL, gray_frames

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "provision"))

import ai_root  # noqa: E402
import scene  # noqa: E402

WIDTH, HEIGHT, FPS = 1280, 720, 30
# A corner of a drawn box lies within this many pixels of where the scene
# puts it (the model finds a shape on a grid of 32 frame pixels).
CORNER_TOLERANCE = 20
# Pixels drawn white: bright, and well above the camera's own picture.
WHITE_LUMA = 190
WHITE_GAIN = 40
# Luma PSNR of the undrawn pixels against the camera's picture: the road
# through the AI converts each frame to BGR and back and re-encodes it.
PSNR_FLOOR = 30.0
FRAMES = 30


@pytest.fixture(scope="module")
def clip():
    """The camera's loop: access units and their decoded luma pictures."""
    return scene.make_clip(WIDTH, HEIGHT, FPS)


@pytest.fixture(scope="module")
def sim(clip):
    ai_root.provision("/")
    s = CameraSim(codec=1, width=WIDTH, height=HEIGHT, stream_interval=1.0 / FPS,
                  stream_source=lambda n: clip.units[(n - 1) % len(clip.units)]).start()
    s.clip = clip
    yield s
    s.stop()


@pytest.fixture(scope="module")
def oculon(sim):
    p = start()
    yield p
    assert alive(p), "the process ended during the tests"
    rc, _ = p.stop()
    assert rc == 255


@pytest.fixture(scope="module")
def sdk(sim, oculon):
    """The TCP 37256 client; its keep-alive keeps the camera link and the
    video up."""
    with SdkClient(keepalive=1, send_keepalive_now=True) as c:
        sim.wait_connections(1, timeout=5)
        oculon.wait_for("thread_ai_main", timeout=30)
        sim.received.wait(match(cmd=0x90), timeout=10)  # the module asked for video
        yield c


def switch(client, on):
    """0xA3 {on} with need-ack; the answer {state, status}."""
    return client.request(0xA3, bytes([on]), timeout=5).data


def added_white(picture, source):
    """Pixels the module drew white over the camera's picture."""
    p = picture.astype(numpy.int16)
    return (p >= WHITE_LUMA) & (p - source.astype(numpy.int16) >= WHITE_GAIN)


def best_source(picture, sources):
    """Index of the camera picture this received picture shows (the loop's
    pictures differ everywhere, the drawings cover little)."""
    f = picture[::4, ::4].astype(numpy.float32)
    errs = [float(numpy.mean(numpy.square(s[::4, ::4].astype(numpy.float32) - f))) for s in sources]
    return int(numpy.argmin(errs))


def psnr(a, b, mask):
    d = a.astype(numpy.float32)[mask] - b.astype(numpy.float32)[mask]
    mse = max(float(numpy.mean(numpy.square(d))), 1e-10)
    return float(10 * numpy.log10(255.0 * 255.0 / mse))


def away_from(boxes, shape, margin):
    """Mask of the pixels farther than margin from every box."""
    mask = numpy.ones(shape, dtype=bool)
    for x1, y1, x2, y2 in boxes:
        mask[max(0, y1 - margin):max(0, y2 + margin + 1), max(0, x1 - margin):max(0, x2 + margin + 1)] = False
    return mask


def corners_drawn(white, box):
    """How many of the box's four corners have white pixels near them."""
    x1, y1, x2, y2 = box
    h, w = white.shape
    found = 0
    for cx, cy in ((x1, y1), (x2, y1), (x2, y2), (x1, y2)):
        t = CORNER_TOLERANCE
        win = white[max(0, cy - t):min(h, cy + t + 1), max(0, cx - t):min(w, cx + t + 1)]
        found += int(win.sum() >= 4)
    return found


def check_annotated(pictures, clip):
    """Per received picture: (boxes fully drawn, PSNR away from the drawing,
    white pixels away from the drawing)."""
    out = []
    for pic in pictures:
        k = best_source(pic, clip.luma)
        src = clip.luma[k]
        boxes = [b for b in clip.boxes(k) if b[0] >= 0 and b[1] >= 0 and b[2] < WIDTH and b[3] < HEIGHT]
        white = added_white(pic, src)
        away = away_from(boxes, pic.shape, CORNER_TOLERANCE + 4)
        drawn = all(corners_drawn(white, b) == 4 for b in boxes)
        out.append((drawn, psnr(pic, src, away), int(white[away].sum())))
    return out


def check_plain(pictures, clip):
    """Per received picture: (PSNR against the camera's picture, white pixels
    added anywhere)."""
    out = []
    everywhere = numpy.ones((HEIGHT, WIDTH), dtype=bool)
    for pic in pictures:
        src = clip.luma[best_source(pic, clip.luma)]
        out.append((psnr(pic, src, everywhere), int(added_white(pic, src).sum())))
    return out


def test_boxes_drawn_around_the_shapes_then_the_plain_stream_again(sim, oculon, sdk):
    assert switch(sdk, 1) == b"\x01\x00"
    assert sdk.request(0xA2, b"").data == b"\x01"
    # The camera is told that the AI is on.
    sim.received.wait(lambda r: r.cmd == 0xA3 and r.data == b"\x01", timeout=5)

    results = check_annotated(gray_frames(URL, WIDTH, HEIGHT, frames=FRAMES), clip_of(sim))
    drawn = sum(1 for d, _, _ in results if d)
    print("annotated:", [(d, round(p, 1), w) for d, p, w in results])
    # Pictures on their way through the encoder when the switch came may
    # still be plain; the rest show every shape's box.
    assert drawn >= FRAMES * 3 // 4, results
    assert all(p >= PSNR_FLOOR for _, p, _ in results), results
    assert all(w <= 40 for _, _, w in results), "white drawn away from the shapes"

    assert switch(sdk, 0) == b"\x00\x00"
    sim.received.wait(lambda r: r.cmd == 0xA3 and r.data == b"\x00", timeout=5)
    results = check_plain(gray_frames(URL, WIDTH, HEIGHT, frames=FRAMES), clip_of(sim))
    print("plain:", [(round(p, 1), w) for p, w in results])
    # Frames the AI had taken before the switch may still arrive drawn;
    # from the first plain one on, all are plain.
    first = next(i for i, (_, w) in enumerate(results) if w <= 40)
    assert first <= 5, results
    assert all(p >= PSNR_FLOOR and w <= 40 for p, w in results[first:]), results


def clip_of(sim):
    return sim.clip


# ---------------------------------------------------------------------------
# Command-port rows that need the running engine.

def shape_point(clip, sim):
    """A point inside the first shape where the camera's video is now."""
    k = (sim.sent_stream - 1) % len(clip.units)
    x1, y1, x2, y2 = clip.boxes(k)[0]
    return (x1 + x2) // 2, (y1 + y2) // 2


def point_request(x, y):
    return bytes([1]) + x.to_bytes(2, "little") + y.to_bytes(2, "little") + bytes(4)


def test_engine_rows(sim, oculon, sdk):
    clip = sim.clip
    assert switch(sdk, 1) == b"\x01\x00"
    # 0xA3 without data answers 00 even without need-ack and changes nothing.
    mark = sdk.received.mark()
    sdk.send(0xA3, b"", need_ack=False)
    assert sdk.received.wait(match(cmd=0xA3), timeout=3, since=mark).data == b"\x00"
    assert sdk.request(0xA2, b"").data == b"\x01"

    # Statistics on: the answer, then one count frame per processed picture:
    # 01, model 0, three labels, one count per colour.
    labels = 3
    assert sdk.request(0xD5, b"\x01").data == bytes([1, 0, labels]) + bytes(labels)
    mark = sdk.received.mark()
    counts = sdk.received.wait(lambda r: r.cmd == 0xD5 and sum(r.data[3:]) > 0, timeout=10, since=mark)
    assert counts.data[:3] == bytes([1, 0, labels])
    want = bytes(scene.class_counts(clip))
    sdk.received.wait(lambda r: r.cmd == 0xD5 and r.data[3:] == want, timeout=10, since=mark)
    assert sdk.request(0xD5, b"\x00").data == b"\x00\x00"

    # UDP report switch on; serial selection of a point on a shape answered
    # later on the serial link and on TCP 37256; then the reports flow.
    udp = UdpClient()
    serial = SerialClient()
    try:
        assert udp.request(0x09, b"\x01").data == b"\x01"
        smark = serial.received.mark()
        tmark = sdk.received.mark()
        umark = udp.received.mark()
        x, y = shape_point(clip, sim)
        serial.send(0x06, point_request(x, y), need_ack=False)
        assert serial.received.wait(match(cmd=0x06), timeout=10, since=smark).data == b"\x01"
        assert sdk.received.wait(match(cmd=0xAA), timeout=5, since=tmark).data == b"\x01"
        assert [r.data for r in serial.received.items(smark) if r.cmd == 0x06] == [b"\x01"]
        report = udp.received.wait(lambda r: r.cmd == 0x0A and r.data[9] == 0, timeout=10, since=umark)
        assert len(report.data) == 10
        cx = int.from_bytes(report.data[0:2], "little")
        cy = int.from_bytes(report.data[2:4], "little")
        assert 0 < cx < WIDTH and 0 < cy < HEIGHT
        assert serial.request(0x05, b"").data == b"\x01"  # detection lock

        # The report switch off: no more reports after its answer.
        assert udp.request(0x09, b"\x00").data == b"\x00"
        umark = udp.received.mark()
        assert udp.request(0x01, b"").data == bytes.fromhex("00010188")
        assert not [r for r in udp.received.items(umark) if r.cmd == 0x0A]
    finally:
        udp.close()
        serial.close()

    # Off ends the tracking: the client is told, the camera gets the idle
    # report and the AI's off state.
    cmark = sim.received.mark()
    tmark = sdk.received.mark()
    assert switch(sdk, 0) == b"\x00\x00"
    assert sdk.received.wait(match(cmd=0xAC), timeout=3, since=tmark).data == b"\x01"
    sim.received.wait(lambda r: r.cmd == 0xAB and r.data[9] == 3, timeout=5, since=cmark)
    sim.received.wait(lambda r: r.cmd == 0xA3 and r.data == b"\x00", timeout=5, since=cmark)
    assert sdk.request(0xAC, b"").data == b"\x01"
