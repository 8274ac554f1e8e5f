"""What a viewer of the annotated stream sees of the camera scene
(tools/camsim/scene.py), picture by picture: which camera picture of the
loop a received picture shows, whether the locked target's box is drawn
around a square, whether white boxes are drawn around the squares.

Pictures are raw yuv420p (Y, then U and V at half size), as ffmpeg decodes
them; the camera's loop is decoded once into what the checks need. Luma is
compared as ffmpeg's "gray" output gives it (video range stretched to
0..255), so that pictures read either way can be matched.

    loop = Loop(units, 1280, 720, 30)                  # the camera's access units
    k = loop.match(y, video_range=True)                # camera picture shown
    corners = loop.target_corners(k, (y, u, v), 2, 12)  # corners of square 2 with the target's box

    loop = Loop(units, 1280, 720, 30, keep_luma=True)
    loop.broken(k, y)                                  # a picture decoded from damaged references

`tools/rtsp/lock_watch.py` measures with it, by hand, how often the main
job's stream shows the locked box while a target is locked; the AI stream
whole-process test checks a lock with it; `tools/rtsp/camera_faults.py` and
the video loss whole-process tests count broken pictures with it.
"""
import os
import subprocess
import sys

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "camsim"))

import scene  # noqa: E402

# The locked target's box colour (RGB 35, 129, 196) in the stream's YUV, and
# how far a pixel of the line may be from it (coding, the line's chroma
# shared with its neighbours). The scene's washed-out background never
# comes within these bounds, nor do the squares.
TARGET_YUV = (109, 174, 79)
TARGET_REACH = (40, 30, 30)
WHITE_LUMA = 200
REACH = 24          # pixels around a square searched for a drawn box
MIN_PIXELS = 24     # white pixels that make a box around a square (a whole box draws over a hundred)
CORNER_PIXELS = 6   # pixels of the target's colour that make one corner of its box (one draws about 20)
FOLLOW = 45         # pictures after the previous one tried first (it may be shown again)
SAME_PICTURE = 40.0  # mean squared luma error below which a picture is taken as the one it shows
# A picture decoded from references the decoder never got (a camera frame
# lost on the way) shows the squares smeared or doubled and the pattern
# torn: some 16 x 16 block of its luma lies, on average, far from the
# camera's picture (measured: 56 levels and up, most above 100). A sound
# picture, re-encoded by the streaming encoder, stayed at 24 or less in
# every block at 1280 x 720, 32 at 1920 x 1080 with static noise on the
# pattern, AI boxes drawn (white boxes and the target's box left out).
DAMAGE_BLOCK = 16
BROKEN_DAMAGE = 45.0


def read_pictures(stream, width, height):
    """Yields (y, u, v) pictures from a file object of raw yuv420p."""
    size = width * height
    frame = size * 3 // 2
    while True:
        data = stream.read(frame)
        if len(data) < frame:
            return
        a = numpy.frombuffer(data, numpy.uint8)
        yield (a[:size].reshape(height, width), a[size:size * 5 // 4].reshape(height // 2, width // 2),
               a[size * 5 // 4:].reshape(height // 2, width // 2))


_GRAY = numpy.clip(numpy.round((numpy.arange(256) - 16) * 255 / 219), 0, 255).astype(numpy.uint8)


def gray(y):
    """Video-range luma as ffmpeg's "gray" output gives it."""
    return _GRAY[y]


def target_pixels(y, u, v):
    """Pixels of the target's box colour (chroma doubled to full size)."""
    uu = numpy.repeat(numpy.repeat(u, 2, axis=0), 2, axis=1).astype(numpy.int16)
    vv = numpy.repeat(numpy.repeat(v, 2, axis=0), 2, axis=1).astype(numpy.int16)
    yy = y.astype(numpy.int16)
    return ((numpy.abs(yy - TARGET_YUV[0]) <= TARGET_REACH[0]) & (numpy.abs(uu - TARGET_YUV[1]) <= TARGET_REACH[1])
            & (numpy.abs(vv - TARGET_YUV[2]) <= TARGET_REACH[2]))


class Loop:
    """The camera's loop of the scene: per picture its luma ("gray") at a
    quarter of the size each way (to match received pictures), the YUV
    around each square and, with keep_luma, the whole luma ("gray")."""

    def __init__(self, units, width, height, rate=30, plate=False, keep_luma=False):
        self.width, self.height, self.rate, self.plate = width, height, rate, plate
        self.small, self.luma, self.around = [], [], []
        dec = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", "-", "-f", "rawvideo",
                                "-pix_fmt", "yuv420p", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        feeder = _Feeder(dec.stdin, b"".join(units))
        for k, picture in enumerate(read_pictures(dec.stdout, width, height)):
            y = gray(picture[0])
            self.small.append(y[::4, ::4].astype(numpy.float32))
            if keep_luma:
                self.luma.append(y)
            self.around.append([self._crop(picture, box) for box in self.squares(k)])
        feeder.join()
        assert dec.wait(timeout=60) == 0
        self.small = numpy.stack([p.ravel() for p in self.small])
        self.norms = numpy.einsum("ij,ij->i", self.small, self.small, dtype=numpy.float64)
        assert len(self.small) == len(units), (len(self.small), len(units))

    def __len__(self):
        return len(self.small)

    def squares(self, k):
        return scene.boxes(k, self.width, self.height, self.rate, self.plate)

    def window(self, box):
        """The part of the picture searched around a square: (x0, y0, x1, y1), even."""
        _, x1, y1, x2, y2 = box
        return (max(0, x1 - REACH) // 2 * 2, max(0, y1 - REACH) // 2 * 2,
                min(self.width, x2 + REACH) // 2 * 2, min(self.height, y2 + REACH) // 2 * 2)

    def _crop(self, picture, box):
        x0, y0, x1, y1 = self.window(box)
        y, u, v = picture
        return (y[y0:y1, x0:x1].copy(), u[y0 // 2:y1 // 2, x0 // 2:x1 // 2].copy(),
                v[y0 // 2:y1 // 2, x0 // 2:x1 // 2].copy())

    def match(self, y, after=None, video_range=False):
        """Index of the camera picture a received picture shows, from its
        luma: "gray", or with video_range the Y plane of yuv420p (the loop's
        pictures differ everywhere; the drawings cover little). With `after`
        (the previous picture's index) the pictures that follow it are tried
        first: a stream shows the loop in order, with gaps."""
        f = y[::4, ::4]
        f = (gray(f) if video_range else f).astype(numpy.float32).ravel()
        ff = float(f @ f)
        if after is not None:
            first = after % len(self)
            errs = []
            for a, b in ((first, min(first + FOLLOW, len(self))), (0, max(0, first + FOLLOW - len(self)))):
                errs.append(self._errors(f, ff, a, b))
            errs = numpy.concatenate(errs)
            best = int(numpy.argmin(errs))
            if errs[best] <= SAME_PICTURE:
                return (first + best) % len(self)
        return int(numpy.argmin(self._errors(f, ff, 0, len(self))))

    def _errors(self, f, ff, a, b):
        """Mean squared errors of f against loop pictures a..b-1 (|s|^2 - 2 s.f + |f|^2)."""
        return (self.norms[a:b] - 2.0 * (self.small[a:b] @ f) + ff) / f.size

    def target_corners(self, k, picture, square, slack):
        """At how many corners of square `square` of camera picture k the
        received picture has the target's box drawn: at least CORNER_PIXELS
        pixels of the box colour, that the camera's picture does not have
        there, within slack pixels of the corner each way. The box's rounded
        corners lie a few pixels inside its corners."""
        box = self.squares(k)[square]
        x0, y0, x1, y1 = self.window(box)
        drawn = target_pixels(*self._crop(picture, box)) & ~target_pixels(*self.around[k][square])
        _, bx1, by1, bx2, by2 = box
        found = 0
        for cx, cy in ((bx1, by1), (bx2, by1), (bx2, by2), (bx1, by2)):
            part = drawn[max(0, cy - slack - y0):max(0, cy + slack + 1 - y0),
                         max(0, cx - slack - x0):max(0, cx + slack + 1 - x0)]
            found += int(part.sum() >= CORNER_PIXELS)
        return found

    def damage(self, k, picture):
        """The largest mean absolute luma error of a DAMAGE_BLOCK square
        block of a received picture against camera picture k (needs
        keep_luma); pixels drawn white (and, for a yuv420p picture, in the
        target's colour) left out. picture: (y, u, v) of yuv420p, or the
        luma alone as ffmpeg's "gray" gives it."""
        if isinstance(picture, tuple):
            y = gray(picture[0]).astype(numpy.int16)
        else:
            y = picture.astype(numpy.int16)
        d = numpy.abs(y - self.luma[k].astype(numpy.int16))
        drawn = (y >= WHITE_LUMA) & (d >= 40)
        if isinstance(picture, tuple):
            drawn |= target_pixels(*picture)
        d[drawn] = 0
        b = DAMAGE_BLOCK
        h, w = (self.height // b) * b, (self.width // b) * b
        return float(d[:h, :w].reshape(h // b, b, w // b, b).mean(axis=(1, 3)).max())

    def broken(self, k, picture):
        """Whether a received picture, matched to camera picture k, is
        broken: no camera picture at or next to k comes within
        BROKEN_DAMAGE of it in every block."""
        return min(self.damage(j % len(self), picture) for j in (k - 1, k, k + 1)) > BROKEN_DAMAGE

    def white_boxes(self, k, picture):
        """How many squares of camera picture k have white drawn around them
        (white pixels in the band just outside the square that the camera's
        picture does not have)."""
        return sum(self.white_squares(k, picture))

    def white_squares(self, k, picture):
        """Per square of camera picture k: whether white is drawn around it."""
        out = []
        for i, box in enumerate(self.squares(k)):
            py = self._crop(picture, box)[0].astype(numpy.int16)
            sy = self.around[k][i][0].astype(numpy.int16)
            white = (py >= WHITE_LUMA) & (py - sy >= 40)
            out.append(bool(white.sum() >= MIN_PIXELS))
        return out


class _Feeder:
    """Writes bytes to a pipe from a thread (the reader drains the other end)."""

    def __init__(self, pipe, data):
        import threading
        self.pipe, self.data = pipe, data
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.pipe.write(self.data)
        finally:
            self.pipe.close()

    def join(self):
        self.thread.join()
