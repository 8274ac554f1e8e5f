"""The camera simulator's picture: ffmpeg's moving test pattern with its
colours washed out, and three saturated squares, pure red, green and blue,
moving over it. The colour-key fixture detector (tests/platform/npu/models)
finds the squares and nothing else.

Geometry. The detector scores cells of 16 x 16 pixels of its 640 x 640 input
and reports a hit as a 48 x 48 box around the cell's centre. A square two
cells wide (32 input pixels, after the letterbox scale min(640 / width,
640 / height)) always covers at least one whole cell, so it is always found,
and every cell covered enough to score lies within one cell of the square's
centre: each box of a square is centred within 16 input pixels of the
square's centre. The squares keep to three horizontal bands of the frame (one
each, never overlapping) and bounce within them; `boxes(n, ...)` gives where
each is in frame n, the same arithmetic the filter graph evaluates.

The background's colours are scaled to a quarter of their saturation (at
most about 66 levels between a pixel's largest and smallest channel, far
from what the detector keys on).

    args = ["ffmpeg", *scene.ffmpeg_input(1280, 720, 30), "-frames:v", "300", ...]
    scene.boxes(n, 1280, 720, 30)   # [(class, x1, y1, x2, y2), ...] in frame pixels
"""
import math

MODEL_INPUT = 640         # the detector's input, square
CELL = 16                 # its scoring grid
SHAPE_CELLS = 2           # side of each square, in cells of the model input
BACKGROUND_SATURATION = 0.25
CLASSES = (("red", "0xFF0000"), ("green", "0x00FF00"), ("blue", "0x0000FF"))  # class index order


def model_scale(width, height):
    """Letterbox scale from the frame to the model input."""
    return min(MODEL_INPUT / width, MODEL_INPUT / height)


def shape_side(width, height):
    """Side of each square in frame pixels (even, for 4:2:0 chroma)."""
    side = math.ceil(SHAPE_CELLS * CELL / model_scale(width, height))
    return side + (side & 1)


def centre_tolerance(width, height):
    """How far, in frame pixels along each axis, the centre of a detection
    of a square may lie from the square's centre: one detector cell."""
    return CELL / model_scale(width, height)


def _even(v):
    return max(2, 2 * round(v / 2))


def _tracks(width, height, rate):
    """Per square: (x span, x speed, x phase, band top, y span, y speed, y phase),
    all even integers, so that every position is even."""
    side = shape_side(width, height)
    band = height // 3
    if band < side + 2 or width < side + 2:
        raise ValueError(f"{width}x{height} is too small for the scene")
    out = []
    for k in range(len(CLASSES)):
        xspan = (width - side) // 2 * 2
        yspan = (band - side) // 2 * 2
        vx = _even(xspan / ((4 + 2 * k) * rate))     # crosses the frame in 4, 6, 8 s
        vy = _even(yspan / ((3 + k) * rate)) if yspan >= 2 else 0
        top = (k * band) // 2 * 2
        out.append((xspan, vx, (k * xspan // 3) // 2 * 2, top, yspan, vy, (k * yspan // 2) // 2 * 2))
    return out


def _bounce(n, span, speed, phase):
    """span - |((n * speed + phase) mod 2 span) - span|: 0 .. span and back."""
    if span == 0:
        return 0
    return span - abs((n * speed + phase) % (2 * span) - span)


def _bounce_expr(span, speed, phase, rate):
    if span == 0:
        return "0"
    return f"{span}-abs(mod(round(t*{rate})*{speed}+{phase},{2 * span})-{span})"


def boxes(n, width, height, rate=30):
    """The squares in frame n (from 0): (class, x1, y1, x2, y2), frame pixels,
    x2 and y2 exclusive."""
    side = shape_side(width, height)
    out = []
    for k, (xspan, vx, xph, top, yspan, vy, yph) in enumerate(_tracks(width, height, rate)):
        x = _bounce(n, xspan, vx, xph)
        y = top + _bounce(n, yspan, vy, yph)
        out.append((k, x, y, x + side, y + side))
    return out


def filter_graph(width, height, rate=30, duration=None):
    """The lavfi graph of the scene."""
    side = shape_side(width, height)
    src = f"testsrc2=size={width}x{height}:rate={rate}"
    if duration is not None:
        src += f":duration={duration}"
    parts = [f"{src},hue=s={BACKGROUND_SATURATION},format=yuv420p[bg0]"]
    tracks = _tracks(width, height, rate)
    for k, ((_, colour), (xspan, vx, xph, top, yspan, vy, yph)) in enumerate(zip(CLASSES, tracks)):
        last = k == len(CLASSES) - 1
        parts.append(f"color=c={colour}:size={side}x{side}:rate={rate},format=yuv420p[s{k}]")
        parts.append(f"[bg{k}][s{k}]overlay=x='{_bounce_expr(xspan, vx, xph, rate)}'"
                     f":y='{top}+{_bounce_expr(yspan, vy, yph, rate)}':eval=frame:shortest=1"
                     + ("" if last else f"[bg{k + 1}]"))
    return ";".join(parts)


def ffmpeg_input(width, height, rate=30, duration=None):
    """ffmpeg arguments that read the scene as the input."""
    return ["-f", "lavfi", "-i", filter_graph(width, height, rate, duration)]
