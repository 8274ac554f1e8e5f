"""The camera simulator's scene (tools/camsim/scene.py) rendered by ffmpeg:
each square is where `boxes` says, the background holds no saturated pixel,
the squares' motion repeats with the loop, and the colour-key detector (the
numpy twin of the fixture model and of the product's decoding,
tools/npu_models/gen_models.py) gives one box per square that fits it, and
nothing else: on sampled frames of every size, and on every frame of the
main job's loop as the camera sends it; with plate=True, the plate on the
green square reads through the fixture plate models."""
import os
import subprocess
import sys

import numpy as np
import pytest

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "npu_models"))
sys.path.insert(0, os.path.join(SRC, "tools", "rtsp"))

import gen_models  # noqa: E402
import main_job  # noqa: E402
import scene  # noqa: E402

MAX_BACKGROUND_CHROMA = 80  # largest minus smallest channel, out of 255
THRESHOLDS = (0.6, 0.4)     # the AI engine's detection threshold: default, and while a target is locked
STYLE = "v6"                # the layout of the built-in models archive's detector

# (width, height, rate, frames checked): the callers' sizes and rates; the
# frames include the first, bounces, the loop's last and the next loop's first.
CASES = [
    (1280, 720, 30, (0, 1, 29, 150, 299, 359, 360)),
    (320, 240, 30, (0, 3, 64, 200, 360)),
    (640, 360, 25, (0, 1, 99, 130, 299, 300)),
]


def render(width, height, rate, frames):
    """The scene's frames numbered `frames` (sorted), as RGB."""
    pick = "+".join(f"eq(n,{n})" for n in frames)
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *scene.ffmpeg_input(width, height, rate),
                        "-frames:v", str(len(frames)), "-vf", f"select='{pick}'", "-fps_mode", "passthrough",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    video = np.frombuffer(r.stdout, np.uint8).reshape(-1, height, width, 3)
    assert len(video) == len(frames)
    return {n: video[i].astype(np.int32) for i, n in enumerate(frames)}


@pytest.fixture(scope="module", params=CASES, ids=lambda c: f"{c[0]}x{c[1]}@{c[2]}")
def rendered(request):
    width, height, rate, frames = request.param
    return width, height, rate, render(width, height, rate, frames)


def colour_mask(frame, k):
    others = [c for c in range(3) if c != k]
    return (frame[..., k] > 200) & (frame[..., others[0]] < 56) & (frame[..., others[1]] < 56)


def test_each_square_is_where_the_position_function_says(rendered):
    width, height, rate, frames = rendered
    for n, frame in frames.items():
        for k, x1, y1, x2, y2 in scene.boxes(n, width, height, rate):
            ys, xs = np.nonzero(colour_mask(frame, k))
            assert (xs.min(), ys.min(), xs.max() + 1, ys.max() + 1) == (x1, y1, x2, y2), (n, k)
            inner = frame[y1 + 1:y2 - 1, x1 + 1:x2 - 1]
            expected = np.zeros(3, np.int32)
            expected[k] = 255
            assert np.abs(inner - expected).max() <= 8, (n, k)


def test_background_has_no_saturated_pixel(rendered):
    width, height, rate, frames = rendered
    for n, frame in frames.items():
        background = np.ones((height, width), bool)
        for _, x1, y1, x2, y2 in scene.boxes(n, width, height, rate):
            # Two pixels around each square carry the 4:2:0 chroma of its edge.
            background[max(0, y1 - 2):y2 + 2, max(0, x1 - 2):x2 + 2] = False
        chroma = frame.max(axis=2) - frame.min(axis=2)
        assert chroma[background].max() <= MAX_BACKGROUND_CHROMA, n


def letterbox(frame):
    """The frame fitted into the model input, nearest pixel, centred on grey:
    (RGB 640 x 640, scale, x offset, y offset)."""
    h, w, _ = frame.shape
    s = scene.model_scale(w, h)
    sw, sh = round(w * s), round(h * s)
    xi = np.minimum((np.arange(sw) / s).astype(int), w - 1)
    yi = np.minimum((np.arange(sh) / s).astype(int), h - 1)
    out = np.full((scene.MODEL_INPUT, scene.MODEL_INPUT, 3), 114, np.float32)
    ox, oy = (scene.MODEL_INPUT - sw) // 2, (scene.MODEL_INPUT - sh) // 2
    out[oy:oy + sh, ox:ox + sw] = frame[yi][:, xi]
    return out, s, ox, oy


def detect(model_rgb, s, ox, oy, threshold):
    """The detector's boxes after the product's decoding and suppression, in
    frame pixels: [(class, x1, y1, x2, y2)]."""
    x = np.ascontiguousarray(model_rgb.transpose(2, 0, 1), dtype=np.float32) / 255.0
    found = gen_models.detections(STYLE, gen_models.detector_outputs(STYLE, x), threshold)
    return [(k, (x1 - ox) / s, (y1 - oy) / s, (x2 - ox) / s, (y2 - oy) / s) for k, _, x1, y1, x2, y2 in found]


def misfits(found, squares, tolerance):
    """What is wrong with the detections against the squares: a class found
    other than once, or a box with a side further than tolerance from its
    square's. Empty when every square has one box that fits it."""
    wrong = []
    for k, *square in squares:
        mine = [f[1:] for f in found if f[0] == k]
        if len(mine) != 1:
            wrong.append((k, "boxes", mine))
        elif max(abs(a - b) for a, b in zip(mine[0], square)) > tolerance:
            wrong.append((k, "box", [round(v, 1) for v in mine[0]], square))
    wrong += [f for f in found if f[0] not in {k for k, *_ in squares}]
    return wrong


def test_detector_finds_one_box_per_square_that_fits_it(rendered):
    width, height, rate, frames = rendered
    for n, frame in frames.items():
        model, s, ox, oy = letterbox(frame)
        for threshold in THRESHOLDS:
            found = detect(model, s, ox, oy, threshold)
            assert not misfits(found, scene.boxes(n, width, height, rate), scene.box_tolerance(width, height)), \
                (n, threshold, found)


def test_detector_twin_over_the_main_jobs_whole_loop():
    """Every frame of the main job's loop as the camera sends it (its H.264
    encoding, decoded), letterboxed as the AI engine does (scaled to 640 x
    360, grey above and below): one box per square, fitting it."""
    width, height, rate = main_job.WIDTH, main_job.HEIGHT, main_job.FPS
    frames = scene.loop_frames(rate)
    s = scene.model_scale(width, height)
    sw, sh = round(width * s), round(height * s)
    ox, oy = (scene.MODEL_INPUT - sw) // 2 // 2 * 2, (scene.MODEL_INPUT - sh) // 2 // 2 * 2
    encode = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *scene.ffmpeg_input(width, height, rate),
                               "-frames:v", str(frames), *main_job.ENCODER, "-f", "h264", "-"],
                              stdout=subprocess.PIPE)
    decode = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", "-", "-vf",
                               f"scale={sw}:{sh},pad={scene.MODEL_INPUT}:{scene.MODEL_INPUT}:{ox}:{oy}:color=gray",
                               "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                              stdin=encode.stdout, stdout=subprocess.PIPE)
    encode.stdout.close()
    size = scene.MODEL_INPUT * scene.MODEL_INPUT * 3
    bad = []
    n = 0
    try:
        while True:
            data = decode.stdout.read(size)
            if len(data) < size:
                break
            model = np.frombuffer(data, np.uint8).reshape(scene.MODEL_INPUT, scene.MODEL_INPUT, 3)
            found = detect(model.astype(np.float32), s, ox, oy, min(THRESHOLDS))
            wrong = misfits(found, scene.boxes(n, width, height, rate), scene.box_tolerance(width, height))
            if wrong:
                bad.append((n, wrong))
            n += 1
    finally:
        decode.stdout.close()
        assert decode.wait(timeout=60) == 0 and encode.wait(timeout=60) == 0
    assert n == frames
    assert not bad, f"{len(bad)} of {frames} frames: {bad[:5]}"


def test_the_loop_has_no_jump():
    """Frame loop_frames(rate) is frame 0 again, and from one frame to the
    next (across the loop's end too) no square moves further than the
    fastest square's step."""
    for width, height, rate, _ in CASES:
        for plate in (False, True):
            loop = scene.loop_frames(rate)
            positions = [scene.boxes(n, width, height, rate, plate) for n in range(loop + 2)]
            assert positions[loop] == positions[0] and positions[loop + 1] == positions[1]
            step = max(abs(a[i] - b[i]) for p, q in zip(positions, positions[1:]) for a, b in zip(p, q)
                       for i in (1, 2))
            # Even the fastest square moves less than a third of its side a frame.
            assert step <= scene.shape_side(width, height) / 3 + 2, (width, height, rate, plate, step)
            for p, q in zip(positions[loop - 1:loop + 1], positions[loop:loop + 2]):
                for a, b in zip(p, q):
                    assert abs(a[1] - b[1]) <= step and abs(a[2] - b[2]) <= step


def test_squares_stay_in_the_frame_and_apart():
    for width, height, rate, _ in CASES:
        side = scene.shape_side(width, height)
        assert side * scene.model_scale(width, height) >= 2 * scene.CELL
        for n in range(scene.loop_frames(rate)):
            squares = scene.boxes(n, width, height, rate)
            for k, x1, y1, x2, y2 in squares:
                assert 0 <= x1 and x2 <= width and 0 <= y1 and y2 <= height
                assert (x1 | y1) % 2 == 0  # 4:2:0 chroma positions
            for (_, ax1, ay1, ax2, ay2), (_, bx1, by1, bx2, by2) in zip(squares, squares[1:]):
                assert ay2 <= by1 or by2 <= ay1 or ax2 <= bx1 or bx2 <= ax1


# ---------------------------------------------------------------------------
# The plate on the green square (plate=True), read as the plate thread reads
# it: through H.264 as the camera sends it, the detection box the tracker
# crops, the fixture plate detector and reader (their numpy twins).

PLATE_FRAMES = (0, 17, 53, 90)


def render_h264(width, height, rate, frames, plate):
    """Frames of the scene after an H.264 encode and decode, as RGB."""
    enc = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *scene.ffmpeg_input(width, height, rate, plate=plate),
                          "-frames:v", str(max(frames) + 1), "-c:v", "libx264", "-preset", "ultrafast",
                          "-pix_fmt", "yuv420p", "-f", "h264", "-"], capture_output=True, timeout=120)
    assert enc.returncode == 0, enc.stderr
    dec = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", "-", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], input=enc.stdout, capture_output=True, timeout=120)
    assert dec.returncode == 0, dec.stderr
    video = np.frombuffer(dec.stdout, np.uint8).reshape(-1, height, width, 3)
    return {n: video[n] for n in frames}


def resize_linear(img, width, height):
    """Bilinear resize with half-pixel centres (as OpenCV's linear resize)."""
    h, w = img.shape[:2]
    ys = np.clip((np.arange(height) + 0.5) * h / height - 0.5, 0, h - 1)
    xs = np.clip((np.arange(width) + 0.5) * w / width - 0.5, 0, w - 1)
    return sample(img.astype(np.float32), xs, ys)


def sample(img, xs, ys):
    """img at the grid xs by ys (pixel coordinates, inside the picture), bilinear."""
    h, w = img.shape[:2]
    x0 = np.minimum(np.floor(xs).astype(int), w - 1)
    y0 = np.minimum(np.floor(ys).astype(int), h - 1)
    x1, y1 = np.minimum(x0 + 1, w - 1), np.minimum(y0 + 1, h - 1)
    fx, fy = (xs - x0)[None, :, None], (ys - y0)[:, None, None]
    top = img[y0][:, x0] * (1 - fx) + img[y0][:, x1] * fx
    bottom = img[y1][:, x0] * (1 - fx) + img[y1][:, x1] * fx
    return np.clip(np.rint(top * (1 - fy) + bottom * fy), 0, 255).astype(np.uint8)


def read_plate(crop_bgr):
    """The plate string the fixture models read in a crop, or None."""
    ch, cw = crop_bgr.shape[:2]
    rows = gen_models.plate_detector_reference(resize_linear(crop_bgr, 640, 640))
    scores = rows[:, 4] * rows[:, 13]
    best = int(scores.argmax())
    if scores[best] <= 0.2:
        return None
    marks = rows[best, 5:13]
    x0, y0, x1, y1 = marks[0] * cw / 640, marks[1] * ch / 640, marks[4] * cw / 640, marks[5] * ch / 640
    x0, x1 = max(x0, 0.0), min(x1, cw - 1.0)
    y0, y1 = max(y0, 0.0), min(y1, ch - 1.0)
    plate = sample(crop_bgr.astype(np.float32), np.linspace(x0, x1, 176), np.linspace(y0, y1, 48))
    _, chars = gen_models.plate_reader_reference(plate)
    keys = {v: k for k, v in gen_models.TABLE_INDEX.items()}
    text, previous = "", 0
    for i in chars.reshape(-1):
        if i != 0 and i != previous:
            text += keys.get(int(i), "?")
        previous = int(i)
    return text


def test_plate_square_is_detected_and_its_plate_read():
    width, height, rate = 1280, 720, 30
    frames = render_h264(width, height, rate, PLATE_FRAMES, plate=True)
    for n, frame in frames.items():
        model, s, ox, oy = letterbox(frame.astype(np.int32))
        squares = scene.boxes(n, width, height, rate, plate=True)
        found = detect(model, s, ox, oy, min(THRESHOLDS))
        # The plate (plate blue) is no blue square: one box per square.
        assert not misfits(found, squares, scene.box_tolerance(width, height)), (n, found)
        px1, py1, px2, py2 = scene.plate_box(n, width, height, rate)
        assert squares[scene.PLATE_SHAPE][1] <= px1
        bgr = frame[:, :, ::-1]
        _, x1, y1, x2, y2 = next(f for f in found if f[0] == scene.PLATE_SHAPE)
        x1, y1, x2, y2 = int(max(x1, 0)), int(max(y1, 0)), int(min(x2, width)), int(min(y2, height))
        # The crop of the box the tracker follows reads as the plate.
        assert read_plate(bgr[y1:y2, x1:x2]) == scene.PLATE_TEXT, (n, (x1, y1, x2, y2), (px1, py1, px2, py2))


def test_plate_scene_keeps_the_other_squares():
    for n in range(0, scene.loop_frames(30), 7):
        plain = scene.boxes(n, 1280, 720, 30)
        with_plate = scene.boxes(n, 1280, 720, 30, plate=True)
        assert [b for b in plain if b[0] != scene.PLATE_SHAPE] == [b for b in with_plate if b[0] != scene.PLATE_SHAPE]
        k, x1, y1, x2, y2 = with_plate[scene.PLATE_SHAPE]
        px1, py1, px2, py2 = scene.plate_box(n, 1280, 720, 30)
        assert x1 < px1 < px2 < x2 and y1 < py1 < py2 < y2
        assert abs((px1 + px2) - (x1 + x2)) <= 4 and abs((py1 + py2) - (y1 + y2)) <= 4
