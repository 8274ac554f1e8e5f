"""The camera's video when it holds frames the module must take whole or
cannot take at all, through the real process: the camera simulator plays
one loop of the camera scene (H.264, 1280 x 720, a key frame every 30
frames) in variants that decode to the same pictures, and a viewer of the
RTSP stream (ffmpeg, in the camera's namespace) judges every picture it
decodes against the camera's own (tools/rtsp/stream_look.py: a picture
decoded from references the decoder never got is far from every camera
picture in some block).

- Key frames of 620,000 bytes (filler data after the picture, as a camera
  at a high rate sends them) reach the decoder: the viewer gets pictures,
  all sound, and the process refuses nothing.
- A predicted frame in every key-frame interval padded past the decoder's
  stream buffer (1920 x 1080 bytes) is refused with one line; the pictures
  that would predict from it are held back up to the next key frame, so
  the viewer sees the picture stand still, never a broken one.
- A camera that holds its frames back for two seconds and then sends them
  at once overflows the module's stream queue, which drops what it holds;
  again the stream waits for the next key frame instead of showing broken
  pictures.

The AI stays off: the annotated road changes nothing here, and it is far
slower under the sanitizers. Which frames a loaded machine drops besides
these does not matter either: every loss waits for a key frame."""
import os
import threading

import pytest

from links_e2e_util import CameraSim, alive, start, wait_until
from test_rtsp_e2e import enable_camera_link
from test_video_e2e import REPORT_WAIT, Source
from viewer_util import URL, describe_status, gray_frames, make_access_units
import scene  # tools/camsim, on the path through links_e2e_util  # noqa: E402
import stream_look  # tools/rtsp, on the path through viewer_util  # noqa: E402

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

WIDTH, HEIGHT, FPS = 1280, 720, 30
GOP = FPS
LOOP = scene.loop_frames(FPS)
STREAM_BUFFER = 1920 * 1080  # the decoder's stream buffer as the start-up sets it
BIG_KEY = 620000             # over the 512,000 bytes a queue slot once held
PICTURES = 60                # pictures each viewer judges
# Bound for a viewer's pictures: the stream stands still for up to a key
# frame's interval after each loss, and a sanitizer build decodes slowly.
VIEW_TIMEOUT = 90
GAP_LINE = "frames dropped up to a key frame"


def padded(unit, size):
    """The unit with a filler data NAL unit after its picture: size bytes."""
    return unit + b"\x00\x00\x00\x01\x0c" + b"\xff" * (size - len(unit) - 6) + b"\x80"


class Clip:
    def __init__(self):
        self.units = make_access_units(1, WIDTH, HEIGHT, LOOP, rate=FPS, gop=GOP)
        self.loop = stream_look.Loop(self.units, WIDTH, HEIGHT, FPS, keep_luma=True)
        self.big_keys = [padded(u, BIG_KEY) if i % GOP == 0 else u for i, u in enumerate(self.units)]
        # A predicted frame in the middle of each interval, too large to take.
        self.oversize = [padded(u, STREAM_BUFFER + 1000) if i % GOP == GOP // 2 else u
                         for i, u in enumerate(self.units)]


@pytest.fixture(scope="module")
def clip():
    return Clip()


@pytest.fixture(scope="module")
def sim(clip):
    s = CameraSim(codec=1, width=WIDTH, height=HEIGHT, stream_interval=1.0 / FPS, steady=True,
                  stream_source=Source(clip.units)).start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def oculon(sim):
    p = start()
    enable_camera_link()
    p.wait_for("change ai vdec type [265] -> [96]", timeout=REPORT_WAIT)
    yield p
    assert alive(p), "the process ended during the tests"
    rc, _ = p.stop(timeout=20)
    assert rc == 255


def play(sim, units):
    """The camera plays these units from now on, at the same place in the loop."""
    sim.stream_source.units = units


def watch(clip):
    """A fresh viewer's pictures: (received, broken)."""
    assert wait_until(lambda: describe_status() == 200, 60), "the stream is not offered"
    pictures = gray_frames(URL, WIDTH, HEIGHT, frames=PICTURES, timeout=VIEW_TIMEOUT, distinct=True)
    broken, k = 0, None
    for y in pictures:
        k = clip.loop.match(y, k)
        broken += int(clip.loop.broken(k, y))
    print(f"{len(pictures)} pictures, {broken} broken")
    return len(pictures), broken


def test_large_key_frames_reach_the_viewer(clip, sim, oculon):
    mark = len(oculon.console())
    play(sim, clip.big_keys)
    received, broken = watch(clip)
    assert received >= PICTURES // 2, "the viewer got too few pictures"
    assert broken == 0
    assert "max_size" not in oculon.console()[mark:]
    assert alive(oculon)


@pytest.mark.parametrize("loss", ["oversize", "burst"])
def test_after_a_lost_frame_the_picture_waits_for_a_key_frame(clip, sim, oculon, loss):
    mark = len(oculon.console())
    stop = threading.Event()
    if loss == "oversize":
        play(sim, clip.oversize)
    else:
        play(sim, clip.units)

        def bursts():  # 2 s held back, then sent at once, over and over
            while not stop.is_set():
                sim.hold(True)
                stop.wait(2)
                sim.hold(False)
                stop.wait(2)
        threading.Thread(target=bursts, daemon=True).start()
    try:
        received, broken = watch(clip)
    finally:
        stop.set()
        sim.hold(False)
    assert received >= PICTURES // 2, "the viewer got too few pictures"
    assert broken == 0
    # The viewer's pictures came after a loss, and each gap had its line.
    console = oculon.console()[mark:]
    assert GAP_LINE in console, "no frame was lost"
    if loss == "oversize":
        # The refused frames, one line each, with the decoder's bound.
        assert f"queue_stream_id:0, len:{STREAM_BUFFER + 1000}, max_size:{STREAM_BUFFER}" in console
    assert alive(oculon)
