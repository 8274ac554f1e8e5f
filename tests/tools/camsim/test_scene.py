"""The camera simulator's scene (tools/camsim/scene.py) rendered by ffmpeg:
each square is where `boxes` says, the background holds no saturated pixel,
and the colour-key detector's scores (the numpy twin of the fixture model,
tools/npu_models/gen_models.py) find each square, near its centre, and
nothing else; with plate=True, the plate on the green square reads through
the fixture plate models."""
import os
import subprocess
import sys

import numpy as np
import pytest

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "camsim"))
sys.path.insert(0, os.path.join(SRC, "tools", "npu_models"))

import gen_models  # noqa: E402
import scene  # noqa: E402

MAX_BACKGROUND_CHROMA = 80  # largest minus smallest channel, out of 255
THRESHOLD = 0.6             # the AI engine's default detection threshold

# (width, height, rate, frames checked): the callers' sizes and rates; the
# frames include the first, bounces and a wrap of the slowest square.
CASES = [
    (1280, 720, 30, (0, 1, 29, 150, 299)),
    (320, 240, 30, (0, 3, 64, 200)),
    (640, 360, 25, (0, 1, 99, 130)),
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


def detector_hits(model_rgb):
    """(class, cell centre x, cell centre y) of every stride-16 cell whose
    best class scores above the threshold, as the fixture model computes."""
    x = np.ascontiguousarray(model_rgb.transpose(2, 0, 1)) / 255.0
    w, b = gen_models.key_weights("rgb")
    scores = gen_models.sigmoid(gen_models.np_conv1x1(gen_models.np_pool(x, (16, 16)), w, b))
    best = scores.max(axis=0)
    rows, cols = np.nonzero(best > THRESHOLD)
    return [(int(scores[:, r, c].argmax()), c * 16 + 8, r * 16 + 8) for r, c in zip(rows, cols)]


def test_detector_finds_each_square_and_nothing_else(rendered):
    width, height, rate, frames = rendered
    for n, frame in frames.items():
        model, s, ox, oy = letterbox(frame)
        hits = detector_hits(model)
        squares = scene.boxes(n, width, height, rate)
        assert {k for k, _, _ in hits} == {k for k, *_ in squares}, n
        for k, cx, cy in hits:
            _, x1, y1, x2, y2 = squares[k]
            # Each hit's box centre, back in frame pixels, lies within the
            # scene's tolerance of its square's centre.
            fx, fy = (cx - ox) / s, (cy - oy) / s
            tol = scene.centre_tolerance(width, height)
            assert abs(fx - (x1 + x2) / 2) <= tol and abs(fy - (y1 + y2) / 2) <= tol, (n, k, fx, fy)


def test_squares_stay_in_the_frame_and_apart():
    for width, height, rate, _ in CASES:
        side = scene.shape_side(width, height)
        assert side * scene.model_scale(width, height) >= 2 * scene.CELL
        for n in range(rate * 20):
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
        hits = [(cx, cy) for k, cx, cy in detector_hits(model) if k == scene.PLATE_SHAPE]
        assert hits, n
        px1, py1, px2, py2 = scene.plate_box(n, width, height, rate)
        assert scene.boxes(n, width, height, rate, plate=True)[scene.PLATE_SHAPE][1] <= px1
        bgr = frame[:, :, ::-1]
        half = 1.5 * scene.CELL / s  # a detection box reaches 1.5 cells from its cell centre
        for cx, cy in hits:
            fx, fy = (cx - ox) / s, (cy - oy) / s
            x1, y1 = int(max(fx - half, 0)), int(max(fy - half, 0))
            x2, y2 = int(min(fx + half, width)), int(min(fy + half, height))
            # Whichever box the tracker follows, its crop reads as the plate.
            assert read_plate(bgr[y1:y2, x1:x2]) == scene.PLATE_TEXT, (n, fx, fy, (px1, py1, px2, py2))


def test_plate_scene_keeps_the_other_squares():
    for n in range(0, 600, 7):
        plain = scene.boxes(n, 1280, 720, 30)
        with_plate = scene.boxes(n, 1280, 720, 30, plate=True)
        assert [b for b in plain if b[0] != scene.PLATE_SHAPE] == [b for b in with_plate if b[0] != scene.PLATE_SHAPE]
        k, x1, y1, x2, y2 = with_plate[scene.PLATE_SHAPE]
        px1, py1, px2, py2 = scene.plate_box(n, 1280, 720, 30)
        assert x1 < px1 < px2 < x2 and y1 < py1 < py2 < y2
        assert abs((px1 + px2) - (x1 + x2)) <= 4 and abs((py1 + py2) - (y1 + y2)) <= 4
