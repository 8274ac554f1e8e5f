"""A plate in the camera's video read and drawn by the whole process: the
device root holds the built-in models with plate recognition on
(tools/models/provision.py, plate=True), the camera simulator plays the
scene whose green square carries a plate (tools/camsim/scene.py), and an
outside tool on TCP 37256 switches the AI on (cmd 0xA3), switches plate
recognition on (cmd 0xAF, mode 2) and locks a target on the green square
(cmd 0xAA, a point). A viewer of the RTSP stream then sees the plate text
drawn above the locked target in a blue plate's text colour: the plate was
detected, straightened, read and voted for by the plate thread, and drawn by
the tracker.

Frames the system drops on the way hold the picture still until the
loop's next key frame, and a new viewer first gets what the encoder's stream
buffer still holds: the stream is read until enough pictures show the text
or a bounded time has passed. On a slow machine the engine may lose the
moving square: the tool then locks it again, as a user would."""
import os
import subprocess
import sys
import threading

import numpy
import pytest

from links_e2e_util import SRC, CameraSim, SdkClient, alive, match, start, wait_until
from clients import lock_ended  # tools/clients, on the path through links_e2e_util  # noqa: E402
from oculon_proc import LOCKS_A_MOVING_TARGET
from viewer_util import URL, describe_status, make_access_units
import scene  # tools/camsim, on the path through links_e2e_util  # noqa: E402

sys.path.insert(0, os.path.join(SRC, "tools", "models"))
import provision  # noqa: E402

pytestmark = [pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox"),
              pytest.mark.skipif(**LOCKS_A_MOVING_TARGET)]

WIDTH, HEIGHT, FPS = 1280, 720, 30
LOOP = scene.loop_frames(FPS)  # the camera's loop (the main job's), in frames
GOP = FPS // 2       # a key frame every half second
# How far behind the camera's newest frame the engine's picture may be (the
# stream queue, the decoder, the AI's pacing on a loaded machine): each
# selection try assumes a longer delay.
SELECT_LEADS = (0, -10, -20, -30, -45, -60, -75, -90)
# Text pixels: a blue plate's text is drawn pure blue; after the stream's
# encoding blue stays high and red and green low. The target's box colour
# (RGB 35, 129, 196) has too much green to count. The drawn plate text gives
# 500 to 1000 such pixels in the band; coding noise at the square's and the
# box's edges gives under 50 without any text.
TEXT_BLUE, TEXT_OTHER = 150, 100
TEXT_PIXELS = 300
PICTURES_WITH_TEXT = 3
WATCH = 90           # seconds the stream is watched for the text


def switch(client, on):
    """0xA3 {on} with need-ack; the answer {state, status}."""
    return client.request(0xA3, bytes([on]), timeout=5).data


def point_request(x, y):
    """A point selection with track flag 1 (p2 = 0)."""
    return bytes([1]) + x.to_bytes(2, "little") + y.to_bytes(2, "little") + bytes(4)


def green_square_centre(sim, lead):
    """Where the green square is `lead` frames after the camera's newest
    frame (negative: before)."""
    _, x1, y1, x2, y2 = scene.boxes((sim.sent_stream - 1 + lead) % LOOP, WIDTH, HEIGHT, FPS,
                                    plate=True)[scene.PLATE_SHAPE]
    return (x1 + x2) // 2, (y1 + y2) // 2


def keep_locked(client, sim, stop):
    """Locks the green square again whenever the lock ends, as a user would:
    on a slow machine the engine sees few pictures a second and may lose
    the moving square; each try aims a little further back."""
    mark = client.received.mark()
    tries = 0
    while not stop.wait(0.05):
        if any(lock_ended(r) for r in client.received.items(mark)):
            mark = client.received.mark()
            x, y = green_square_centre(sim, SELECT_LEADS[tries % len(SELECT_LEADS)])
            tries += 1
            client.send(0xAA, point_request(x, y), need_ack=True)


def text_above_green_square(picture):
    """Blue text pixels in the band above the green square (0 when the
    square is not cleanly in the picture). The text's baseline is 14 pixels
    above the target's box, which fits the square; the text is 30 pixels
    high and starts at the box's left edge."""
    p = picture.astype(numpy.int16)
    green = (p[..., 1] > 180) & (p[..., 0] < 90) & (p[..., 2] < 90)
    ys, xs = numpy.nonzero(green)
    if len(ys) < 400:
        return 0
    x1, y1 = int(numpy.percentile(xs, 2)), int(numpy.percentile(ys, 2))
    band = p[max(0, y1 - 80):max(0, y1 - 2), max(0, x1 - 40):min(WIDTH, x1 + 300)]
    blue = (band[..., 2] > TEXT_BLUE) & (band[..., 0] < TEXT_OTHER) & (band[..., 1] < TEXT_OTHER)
    return int(blue.sum())


def pictures_with_text(needed, seconds):
    """Reads the stream (ffmpeg in the camera's namespace, RGB) until
    `needed` pictures show the text above the green square or `seconds`
    have passed; returns how many did, how many pictures were read and the
    most text pixels one picture had."""
    args = ["nsenter", "--net=/run/devroot/camera.netns", "ffmpeg", "-nostdin", "-v", "error",
            "-rtsp_transport", "tcp", "-i", URL, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    size = WIDTH * HEIGHT * 3
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # The watch is bounded even when the stream stalls: the timer ends the
    # reader, which ends the read below.
    timer = threading.Timer(seconds, proc.kill)
    timer.start()
    seen = read = most = 0
    try:
        while seen < needed:
            data = proc.stdout.read(size)
            if len(data) < size:
                break
            read += 1
            picture = numpy.frombuffer(data, numpy.uint8).reshape(HEIGHT, WIDTH, 3)
            count = text_above_green_square(picture)
            most = max(most, count)
            seen += count >= TEXT_PIXELS
    finally:
        timer.cancel()
        proc.kill()
        proc.wait(timeout=10)
    return seen, read, most


def test_plate_on_the_locked_target_is_read_and_drawn():
    provision.provision("/", plate=True)
    units = make_access_units(1, WIDTH, HEIGHT, LOOP, rate=FPS, gop=GOP, plate=True)
    sim = CameraSim(codec=1, width=WIDTH, height=HEIGHT, stream_interval=1.0 / FPS,
                    stream_source=lambda n: units[(n - 1) % LOOP]).start()
    p = start()
    try:
        with SdkClient(keepalive=1, send_keepalive_now=True) as c:
            sim.wait_connections(1, timeout=5)
            assert wait_until(lambda: sim.sent_stream >= FPS, 30), "the camera never streamed"
            assert wait_until(lambda: describe_status() == 200, 30), "no stream offered"
            # Until the engine has set up, a switch-on answers state 0.
            assert wait_until(lambda: switch(c, 1) == b"\x01\x00", 60), "the AI never came up"
            # Plate recognition on, whatever the locale (mode 2): the answer
            # is {mode in force, status 0, region code}.
            answer = c.request(0xAF, b"\x02", timeout=5).data
            assert len(answer) == 4 and answer[:2] == b"\x01\x00", answer

            # A point on the green square; a point the square has already
            # left answers 0 (no target there) and the next try aims
            # further back.
            for lead in SELECT_LEADS:
                mark = c.received.mark()
                x, y = green_square_centre(sim, lead)
                c.send(0xAA, point_request(x, y), need_ack=True)
                result = c.received.wait(match(cmd=0xAA), timeout=20, since=mark).data
                if result == b"\x01":
                    break
            assert result == b"\x01", "no target locked on the green square"

            # Crops go to the plate thread every fifth update; the text
            # shows once a reading has been voted for.
            stop = threading.Event()
            relock = threading.Thread(target=keep_locked, args=(c, sim, stop))
            relock.start()
            try:
                seen, read, most = pictures_with_text(PICTURES_WITH_TEXT, WATCH)
            finally:
                stop.set()
                relock.join()
            print("pictures read:", read, "with the plate text:", seen, "most text pixels:", most)
            assert seen >= PICTURES_WITH_TEXT, \
                f"no plate text above the locked target: {read} pictures, at most {most} text pixels"
        assert alive(p)
    finally:
        rc, _ = p.stop(timeout=20)
        sim.stop()
    assert rc == 255
