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

With plate=True the green square carries a licence plate for the plate
recognition: the square is three cells wide, and a plate of plate blue
(RGB 30, 30, 210, the fixture plate reader's light shade, which reads as
"京A12345") sits at its centre, 1.25 x 0.5 cells, small enough to leave the
square detected and inside every detection box of it, large enough to hold
a whole box of the plate detector in a crop of the square.

    args = ["ffmpeg", *scene.ffmpeg_input(1280, 720, 30), "-frames:v", "300", ...]
    scene.boxes(n, 1280, 720, 30)   # [(class, x1, y1, x2, y2), ...] in frame pixels
    scene.plate_box(n, 1280, 720, 30)  # (x1, y1, x2, y2) of the plate (plate=True)
"""
import math

MODEL_INPUT = 640         # the detector's input, square
CELL = 16                 # its scoring grid
SHAPE_CELLS = 2           # side of each square, in cells of the model input
BACKGROUND_SATURATION = 0.25
CLASSES = (("red", "0xFF0000"), ("green", "0x00FF00"), ("blue", "0x0000FF"))  # class index order
PLATE_SHAPE = 1           # the square that carries the plate (plate=True)
PLATE_SHAPE_CELLS = 3
PLATE_CELLS = (1.25, 0.5)  # plate width and height, in cells of the model input
PLATE_COLOUR = "0x1E1ED2"  # RGB 30, 30, 210
PLATE_TEXT = "京A12345"


def model_scale(width, height):
    """Letterbox scale from the frame to the model input."""
    return min(MODEL_INPUT / width, MODEL_INPUT / height)


def shape_side(width, height, cells=SHAPE_CELLS):
    """Side of each square in frame pixels (even, for 4:2:0 chroma)."""
    side = math.ceil(cells * CELL / model_scale(width, height))
    return side + (side & 1)


def _sides(width, height, plate):
    return [shape_side(width, height, PLATE_SHAPE_CELLS if plate and k == PLATE_SHAPE else SHAPE_CELLS)
            for k in range(len(CLASSES))]


def plate_size(width, height):
    """Width and height of the plate in frame pixels (even)."""
    s = model_scale(width, height)
    return tuple(_even(c * CELL / s) for c in PLATE_CELLS)


def centre_tolerance(width, height):
    """How far, in frame pixels along each axis, the centre of a detection
    of a square may lie from the square's centre: one detector cell."""
    return CELL / model_scale(width, height)


def _even(v):
    return max(2, 2 * round(v / 2))


def _tracks(width, height, rate, plate=False):
    """Per square: (x span, x speed, x phase, band top, y span, y speed, y phase),
    all even integers, so that every position is even."""
    band = height // 3
    out = []
    for k, side in enumerate(_sides(width, height, plate)):
        if band < side + 2 or width < side + 2:
            raise ValueError(f"{width}x{height} is too small for the scene")
        xspan = (width - side) // 2 * 2
        yspan = (band - side) // 2 * 2
        # Crosses the frame in 4, 6, 8 s; the square that carries a plate in
        # 16 s, so that a tracker that sees only a few pictures a second (a
        # loaded machine) keeps it from one to the next.
        slow = 16 / (4 + 2 * k) if plate and k == PLATE_SHAPE else 1
        vx = _even(xspan / ((4 + 2 * k) * slow * rate))
        vy = _even(yspan / ((3 + k) * slow * rate)) if yspan >= 2 else 0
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


def boxes(n, width, height, rate=30, plate=False):
    """The squares in frame n (from 0): (class, x1, y1, x2, y2), frame pixels,
    x2 and y2 exclusive."""
    sides = _sides(width, height, plate)
    out = []
    for k, (xspan, vx, xph, top, yspan, vy, yph) in enumerate(_tracks(width, height, rate, plate)):
        x = _bounce(n, xspan, vx, xph)
        y = top + _bounce(n, yspan, vy, yph)
        out.append((k, x, y, x + sides[k], y + sides[k]))
    return out


def plate_box(n, width, height, rate=30):
    """The plate in frame n of the scene with plate=True: (x1, y1, x2, y2),
    frame pixels, x2 and y2 exclusive."""
    _, x1, y1, x2, y2 = boxes(n, width, height, rate, plate=True)[PLATE_SHAPE]
    pw, ph = plate_size(width, height)
    px, py = x1 + (x2 - x1 - pw) // 2 // 2 * 2, y1 + (y2 - y1 - ph) // 2 // 2 * 2
    return px, py, px + pw, py + ph


def filter_graph(width, height, rate=30, duration=None, plate=False):
    """The lavfi graph of the scene."""
    sides = _sides(width, height, plate)
    src = f"testsrc2=size={width}x{height}:rate={rate}"
    if duration is not None:
        src += f":duration={duration}"
    parts = [f"{src},hue=s={BACKGROUND_SATURATION},format=yuv420p[bg0]"]
    tracks = _tracks(width, height, rate, plate)
    for k, ((_, colour), (xspan, vx, xph, top, yspan, vy, yph)) in enumerate(zip(CLASSES, tracks)):
        last = k == len(CLASSES) - 1
        side = sides[k]
        parts.append(f"color=c={colour}:size={side}x{side}:rate={rate},format=yuv420p[s{k}]")
        if plate and k == PLATE_SHAPE:
            # The plate drawn onto the square before the square moves.
            pw, ph = plate_size(width, height)
            parts.append(f"color=c={PLATE_COLOUR}:size={pw}x{ph}:rate={rate},format=yuv420p[p{k}]")
            parts.append(f"[s{k}][p{k}]overlay=x={(side - pw) // 2 // 2 * 2}:y={(side - ph) // 2 // 2 * 2}"
                         f":shortest=1[s{k}p]")
            square = f"s{k}p"
        else:
            square = f"s{k}"
        parts.append(f"[bg{k}][{square}]overlay=x='{_bounce_expr(xspan, vx, xph, rate)}'"
                     f":y='{top}+{_bounce_expr(yspan, vy, yph, rate)}':eval=frame:shortest=1"
                     + ("" if last else f"[bg{k + 1}]"))
    return ";".join(parts)


def ffmpeg_input(width, height, rate=30, duration=None, plate=False):
    """ffmpeg arguments that read the scene as the input."""
    return ["-f", "lavfi", "-i", filter_graph(width, height, rate, duration, plate)]
