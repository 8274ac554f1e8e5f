"""The camera simulator's scene (tools/camsim/scene.py) rendered by ffmpeg:
each square is where `boxes` says, the background holds no saturated pixel,
and the colour-key detector's scores (the numpy twin of the fixture model,
tools/npu_models/gen_models.py) find each square, near its centre, and
nothing else."""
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
