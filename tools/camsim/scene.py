"""The camera simulator's picture: ffmpeg's moving test pattern with its
colours washed out, and three saturated squares, pure red, green and blue,
moving over it. The colour-key fixture detector (tests/platform/npu/models)
finds the squares and nothing else, each with a box that fits it.

Geometry. A square is two or three cells of the detector's 16-pixel grid
wide (32 or 48 pixels of its 640 x 640 input, after the letterbox scale
min(640 / width, 640 / height)), so it always covers a whole cell and is
always found; the detector's box of a square is the square's own box, each
side within `box_tolerance` of it. The squares keep to three horizontal
bands of the frame (one each, never overlapping) and bounce within them,
a square's side away from the frame's edges: the tracker drops a track
whose predicted box crosses the left or the top edge, and a tracker's
prediction runs on for a few frames past a bounce. `boxes(n, ...)` gives
where each is in frame n, the same arithmetic the filter graph evaluates.

Motion. Every square's horizontal and vertical bounces have periods that
divide LOOP_SECONDS, so a video of `loop_frames(rate)` frames played in a
loop has no jump: frame loop_frames(rate) is frame 0 again. The main job and
the whole-process tests play that loop.

The background's colours are scaled to a quarter of their saturation (at
most about 66 levels between a pixel's largest and smallest channel, far
from what the detector keys on).

With plate=True the green square carries a licence plate for the plate
recognition: the square is three cells wide and moves slowly (over the
middle half of the frame's width, PLATE_SQUARE), and a plate of plate blue (RGB 30, 30,
210, the fixture plate reader's light shade, which reads as "京A12345") sits
at its centre, 1.25 x 0.5 cells, small enough to leave the square detected
(and out of the blue square's class), large enough to hold a whole box of
the plate detector in a crop of the square.

    args = ["ffmpeg", *scene.ffmpeg_input(1280, 720, 30), "-frames:v", str(scene.loop_frames(30)), ...]
    scene.boxes(n, 1280, 720, 30)   # [(class, x1, y1, x2, y2), ...] in frame pixels
    scene.plate_box(n, 1280, 720, 30)  # (x1, y1, x2, y2) of the plate (plate=True)
"""
import math

MODEL_INPUT = 640         # the detector's input, square
CELL = 16                 # its scoring grid
SHAPE_CELLS = 2           # side of the smallest square, in cells of the model input
FIT = 2                   # how far a detection's side may lie from the square's, in input pixels
BACKGROUND_SATURATION = 0.25
CLASSES = (("red", "0xFF0000"), ("green", "0x00FF00"), ("blue", "0x0000FF"))  # class index order
LOOP_SECONDS = 12
# Per square: its side in cells, the periods of its horizontal and vertical
# bounce in seconds (each divides LOOP_SECONDS), and the share of the
# frame's width it crosses (the middle of it). At 1280 x 720 and 30 frames a
# second red crosses the frame in 3 s, green in 6 s (5 to 10 pixels a frame);
# blue, the target the main job and the tests lock, is larger and slower
# (about 3 pixels a frame): a tracker that misses a few pictures on a loaded
# machine still finds it where it predicts it.
SQUARES = ((2, 6, 4, 1.0), (2, 12, 4, 1.0), (3, 12, 6, 0.5))
PLATE_SHAPE = 1           # the square that carries the plate (plate=True)
PLATE_SQUARE = (3, 12, 12, 0.5)  # it, with the plate: slow, for the plate thread's crops
PLATE_CELLS = (1.25, 0.5)  # plate width and height, in cells of the model input
PLATE_COLOUR = "0x1E1ED2"  # RGB 30, 30, 210
PLATE_TEXT = "京A12345"


def loop_frames(rate=30):
    """Frames of one loop of the scene at `rate` frames a second."""
    return LOOP_SECONDS * rate


def model_scale(width, height):
    """Letterbox scale from the frame to the model input."""
    return min(MODEL_INPUT / width, MODEL_INPUT / height)


def shape_side(width, height, cells=SHAPE_CELLS):
    """Side of each square in frame pixels (even, for 4:2:0 chroma)."""
    side = math.ceil(cells * CELL / model_scale(width, height))
    return side + (side & 1)


def _square(k, plate):
    return PLATE_SQUARE if plate and k == PLATE_SHAPE else SQUARES[k]


def _sides(width, height, plate):
    return [shape_side(width, height, _square(k, plate)[0]) for k in range(len(CLASSES))]


def plate_size(width, height):
    """Width and height of the plate in frame pixels (even)."""
    s = model_scale(width, height)
    return tuple(_even(c * CELL / s) for c in PLATE_CELLS)


def box_tolerance(width, height):
    """How far, in frame pixels, each side of the detector's box of a square
    may lie from the square's side."""
    return FIT / model_scale(width, height)


def _even(v):
    return max(2, 2 * round(v / 2))


def _tracks(width, height, rate, plate=False):
    """Per square: (x offset, x span, x period, x phase, band top, y span,
    y period, y phase); offsets and spans even, periods and phases in frames."""
    margin = shape_side(width, height)
    band = (height - 2 * margin) // 3
    out = []
    for k, side in enumerate(_sides(width, height, plate)):
        if band < side + 2 or width < side + 2 * margin + 2:
            raise ValueError(f"{width}x{height} is too small for the scene")
        _, xperiod, yperiod, share = _square(k, plate)
        room = (width - side - 2 * margin) // 2 * 2
        xspan = int(room * share) // 2 * 2
        xoff = margin + (room - xspan) // 4 * 2
        yspan = (band - side) // 2 * 2
        px, py = xperiod * rate, yperiod * rate
        assert (LOOP_SECONDS * rate) % px == 0 and (LOOP_SECONDS * rate) % py == 0
        top = (margin + k * band) // 2 * 2
        out.append((xoff, xspan, px, (k * px) // 3, top, yspan, py, (k * py) // 2))
    return out


def _bounce(n, span, period, phase):
    """0 .. span and back once a period, even: 2 floor(span / 2 x
    (period - |2 ((n + phase) mod period) - period|) / period)."""
    u = (n + phase) % period
    return 2 * ((span // 2) * (period - abs(2 * u - period)) // period)


def _bounce_expr(span, period, phase, rate):
    return (f"2*floor({span // 2}*({period}-abs(2*mod(round(t*{rate})+{phase},{period})-{period}))"
            f"/{period})")


def boxes(n, width, height, rate=30, plate=False):
    """The squares in frame n (from 0): (class, x1, y1, x2, y2), frame pixels,
    x2 and y2 exclusive."""
    sides = _sides(width, height, plate)
    out = []
    for k, (xoff, xspan, xp, xph, top, yspan, yp, yph) in enumerate(_tracks(width, height, rate, plate)):
        x = xoff + _bounce(n, xspan, xp, xph)
        y = top + _bounce(n, yspan, yp, yph)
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
    for k, ((_, colour), (xoff, xspan, xp, xph, top, yspan, yp, yph)) in enumerate(zip(CLASSES, tracks)):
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
        parts.append(f"[bg{k}][{square}]overlay=x='{xoff}+{_bounce_expr(xspan, xp, xph, rate)}'"
                     f":y='{top}+{_bounce_expr(yspan, yp, yph, rate)}':eval=frame:shortest=1"
                     + ("" if last else f"[bg{k + 1}]"))
    return ";".join(parts)


def ffmpeg_input(width, height, rate=30, duration=None, plate=False):
    """ffmpeg arguments that read the scene as the input."""
    return ["-f", "lavfi", "-i", filter_graph(width, height, rate, duration, plate)]
