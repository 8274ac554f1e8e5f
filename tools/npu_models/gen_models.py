#!/usr/bin/python3
"""Generates the NPU fixture models and their reference outputs.

Tiny hand-weighted ONNX networks in the output layouts the detection
decoders read, wrapped in the NPU stand-ins' model container:

- colour-key detectors (YOLOv8 and YOLOv6 layouts, SVP and ACL): one class
  per saturated colour (0 red, 1 green, 2 blue), scored on the stride-16
  grid, every hit of a class the bounding box of that colour's pixels (so
  one box per object of a colour, fitting it);
- a plate detector ([1, 25200, 15]): plate blue on the stride-32 grid, its
  score taken over the whole 96 x 32 box around the cell, so the best box
  lies inside the plate; a 96 x 32 box with its four corners;
- a grey-level recogniser (i32 [1, 22]): each of 22 columns of 8 pixels is
  the character whose grey level is nearest;
- the plate reader (i32 [1, 1] colour, then i32 [1, 22] characters, the
  built-in table's indexes): a column of plate blue reads as that column's
  character of one of two plates, chosen by the blue's shade (light blue
  "京A12345", deep blue "沪B67890"); any other column reads as a blank.

The reference outputs come from numpy doing the same arithmetic on the
test scenes (scene_* below; the C++ tests draw the same scenes); the twins
(`detector_outputs`, `detections`, `plate_detector_reference`,
`plate_reader_reference`) are importable for tests of other pictures. Run with
Debian's python3 (python3-onnx, python3-numpy):

    /usr/bin/python3 tools/npu_models/gen_models.py tests/platform/npu/models

The outputs are committed; the build never runs this script.
"""

import json
import struct
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MAGIC = b"OCNPUMDL"
VERSION = 1
CLASSES = 3          # red, green, blue
LEVELS = ((8, 80), (16, 40), (32, 20))   # stride, grid width
ANCHORS = 8400
KEY_GAIN = 12.0      # logit gain of a cell's fraction of a class's pixels
KEY_BIAS = (-6.0, -6.5, -7.0)  # per class: ties between classes never happen
PIXEL_KEY = 0.7      # a pixel's colour key above this: the pixel is of that class
PIXEL_GAIN = 1000.0
CLASS_GAIN = 2000.0  # a cell's class: its largest fraction (within CLASS_MARGIN),
CLASS_MARGIN = 0.01  # and at least CLASS_PRESENT
CLASS_PRESENT = 0.02
BOX_REACH = 1.5      # levels that never score: every side 1.5 cells from the centre
CHAR_CLASSES = 10
PLATE_COLOURS = 5


# --------------------------------------------------------------------------
# Scenes (the C++ tests draw the same ones).

def scene_detect():
    """640 x 640 BGR: grey, a red, a green and a blue rectangle."""
    img = np.full((640, 640, 3), 114, np.uint8)
    img[96:224, 64:192] = (0, 0, 255)
    img[320:416, 320:448] = (0, 255, 0)
    img[64:160, 480:608] = (255, 0, 0)
    return img


def scene_plate():
    """640 x 640 BGR: grey, one blue plate of 192 x 64 at (224, 288)."""
    img = np.full((640, 640, 3), 114, np.uint8)
    img[288:352, 224:416] = (255, 0, 0)
    return img


PLATE_LIGHT = (210, 30, 30)   # BGR: reads as PLATE_TEXT_LIGHT
PLATE_DEEP = (255, 0, 0)      # BGR: reads as PLATE_TEXT_DEEP


def scene_plate_chars():
    """176 x 48 BGR: light plate blue left of x = 120, deep plate blue right of it."""
    img = np.zeros((48, 176, 3), np.uint8)
    img[:, :120] = PLATE_LIGHT
    img[:, 120:] = PLATE_DEEP
    return img


def char_level(k):
    return int(round(255 * k / (CHAR_CLASSES - 1)))


def scene_plate_text():
    """176 x 48 BGR: 22 columns of 8 pixels, column j of grey level (j * 7) % 10."""
    img = np.zeros((48, 176, 3), np.uint8)
    for j in range(22):
        img[:, 8 * j:8 * j + 8] = char_level((j * 7) % CHAR_CLASSES)
    img[0:4, :] = (255, 0, 0)  # a blue rim, for the colour output
    return img


# --------------------------------------------------------------------------
# ONNX building blocks.

class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.n = 0

    def name(self, base):
        self.n += 1
        return f"{base}_{self.n}"

    def const(self, array, base="c"):
        nm = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), nm))
        return nm

    def op(self, op_type, inputs, out=None, **attrs):
        out = out or self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def pool(self, x, k):
        return self.op("AveragePool", [x], kernel_shape=list(k), strides=list(k))

    def conv1x1(self, x, w, b):
        w = np.asarray(w, np.float32)
        w = w.reshape(w.shape[0], w.shape[1], 1, 1)
        return self.op("Conv", [x, self.const(w, "w"), self.const(np.asarray(b, np.float32), "b")],
                       kernel_shape=[1, 1])

    def scale(self, x, w, b):
        """Per channel w x + b (a depthwise 1 x 1 convolution)."""
        w = np.asarray(w, np.float32).reshape(-1, 1, 1, 1)
        return self.op("Conv", [x, self.const(w, "w"), self.const(np.asarray(b, np.float32), "b")],
                       kernel_shape=[1, 1], group=w.shape[0])

    def reshape(self, x, shape, out=None):
        return self.op("Reshape", [x, self.const(np.asarray(shape, np.int64), "shape")], out=out)


def finish(g, in_name, in_shape, outputs):
    graph = helper.make_graph(
        g.nodes, "fixture",
        [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, in_shape)],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs],
        g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)],
                              producer_name="oculon-fixtures")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model.SerializeToString()


def dist_bias(bins):
    """Distribution bins putting every side BOX_REACH cells from the centre."""
    b = np.zeros(4 * bins, np.float32)
    for side in range(4):
        b[side * bins + 1] = 0.5
        b[side * bins + 2] = 0.5
    return b


# --------------------------------------------------------------------------
# numpy twins.

def np_pool(x, k):
    c, h, w = x.shape
    return x.reshape(c, h // k[0], k[0], w // k[1], k[1]).mean(axis=(2, 4))


def np_conv1x1(x, w, b):
    return np.einsum("oc,chw->ohw", np.asarray(w, np.float32), x) + np.asarray(b, np.float32)[:, None, None]


def sigmoid(x):
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-x))


def blob(bgr, order, scale):
    img = bgr.astype(np.float32)
    if order == "rgb":
        img = img[:, :, ::-1]
    return np.ascontiguousarray(img.transpose(2, 0, 1)) * scale


# --------------------------------------------------------------------------
# Colour-key detector.
#
# A pixel is of class c when its colour key (c's channel minus the other two,
# 0..1 after the input scale) is above PIXEL_KEY: a hard mask per class
# (a sigmoid of gain PIXEL_GAIN, 0 or 1 but within PIXEL_KEY +- 0.02).
# Each stride-16 cell scores a class by the fraction of its pixels in that
# class's mask. Every cell gives the same box for a class: the bounding box
# of the class's whole mask (from its column and row projections, first and
# last index), as the distances of its sides from the cell centre in the
# distribution bins the decoders read (two neighbouring bins share each
# distance, so the bins' weighted sum is the distance). With one object per
# colour in the picture, every box of a class is that object's box, and
# suppression leaves one per object.

def detector_box_rows(size=640, stride=16):
    """Per side (left, top, right, bottom): the sign of the class extent and
    the cell-centre offset of the distance in cells (both per cell)."""
    grid = size // stride
    centre = np.arange(grid, dtype=np.float32) + 0.5
    cols = np.broadcast_to(centre[None, :], (grid, grid))
    rows = np.broadcast_to(centre[:, None], (grid, grid))
    return np.stack([cols - size / stride, rows - size / stride, -cols, -rows]).astype(np.float32)


def pixel_key_weights(order):
    w = np.array([[1, -1, -1], [-1, 1, -1], [-1, -1, 1]], np.float32)
    w = w if order == "rgb" else w[:, ::-1]
    return w * PIXEL_GAIN, np.full(CLASSES, -PIXEL_GAIN * PIXEL_KEY, np.float32)


def cell_score_weights():
    return np.eye(CLASSES, dtype=np.float32) * KEY_GAIN, np.array(KEY_BIAS, np.float32)


def extent_ramps(size=640):
    """Column and row projections (6 channels) times the first-index ramp
    (size - i) and the last-index ramp (i + 1)."""
    i = np.arange(size, dtype=np.float32)
    first = np.broadcast_to((size - i)[None, None, None, :], (1, 2 * CLASSES, 1, size))
    last = np.broadcast_to((i + 1)[None, None, None, :], (1, 2 * CLASSES, 1, size))
    return np.ascontiguousarray(first), np.ascontiguousarray(last)


def side_weights(stride=16):
    """[4, 12]: each side's distance (in cells) from the 12 extent channels
    weighted by the cell's class: left (size - x1), top (size - y1), right
    x2, bottom y2, each summed over the classes."""
    w = np.zeros((4, 4 * CLASSES), np.float32)
    for side in range(4):
        w[side, side * CLASSES:(side + 1) * CLASSES] = 1.0 / stride
    return w


def bin_weights(bins):
    """Distance d of each side to bin j: d - j (then the hat 1 - |d - j|)."""
    w = np.zeros((4 * bins, 4), np.float32)
    b = np.zeros(4 * bins, np.float32)
    for side in range(4):
        for j in range(bins):
            w[side * bins + j, side] = 1.0
            b[side * bins + j] = -j
    return w, b


def detector(style, order="rgb"):
    g = Graph()
    x = "images"
    scores, dists = [], []
    bins = 16 if style == "v8" else 17
    size = 640
    # The class masks and their extents: 640 - x1, 640 - y1, x2, y2 per class.
    kw, kb = pixel_key_weights(order)
    mask = g.op("Sigmoid", [g.conv1x1(x, kw, kb)])
    col = g.op("MaxPool", [mask], kernel_shape=[size, 1], strides=[size, 1])
    row = g.reshape(g.op("MaxPool", [mask], kernel_shape=[1, size], strides=[1, size]), [1, CLASSES, 1, size])
    proj = g.op("Concat", [col, row], axis=1)
    first, last = extent_ramps(size)
    ends = g.op("Concat", [g.op("Mul", [proj, g.const(first)]), g.op("Mul", [proj, g.const(last)])], axis=1)
    ends = g.op("MaxPool", [ends], kernel_shape=[1, size], strides=[1, size])
    for stride, grid in LEVELS:
        if stride == 16:
            frac = g.pool(mask, (stride, stride))
            sw, sb = cell_score_weights()
            s = g.scale(frac, np.diag(sw), sb)
            # The cell's class: the largest fraction, and present.
            top = g.conv1x1(g.op("ReduceMax", [frac], axes=[1], keepdims=1), np.ones((CLASSES, 1)), np.zeros(CLASSES))
            lead = g.op("Sigmoid", [g.scale(g.op("Sub", [frac, top]), np.full(CLASSES, CLASS_GAIN),
                                            np.full(CLASSES, CLASS_GAIN * CLASS_MARGIN))])
            present = g.op("Sigmoid", [g.scale(frac, np.full(CLASSES, CLASS_GAIN),
                                               np.full(CLASSES, -CLASS_GAIN * CLASS_PRESENT))])
            cls_w = g.op("Mul", [lead, present])
            # The extents everywhere on the grid, weighted by the cell's class.
            spread = g.op("MaxPool", [ends], kernel_shape=[grid, grid], strides=[1, 1],
                          pads=[grid - 1, grid - 1, grid - 1, grid - 1])
            cls_w4 = g.conv1x1(cls_w, np.tile(np.eye(CLASSES), (4, 1)), np.zeros(4 * CLASSES))
            d = g.op("Add", [g.conv1x1(g.op("Mul", [spread, cls_w4]), side_weights(stride), np.zeros(4)),
                             g.const(detector_box_rows(size, stride)[None])])
            # Clamped to the bins' range, then spread over two bins.
            top_bin = float(bins - 1)
            d = g.op("Relu", [d])
            d = g.op("Relu", [g.scale(d, -np.ones(4), np.full(4, top_bin))])
            d = g.scale(d, -np.ones(4), np.full(4, top_bin))
            bw, bb = bin_weights(bins)
            d = g.op("Abs", [g.conv1x1(d, bw, bb)])
            d = g.op("Relu", [g.scale(d, -np.ones(4 * bins), np.ones(4 * bins))])
        else:
            p = g.pool(x, (stride, stride))
            s = g.conv1x1(p, np.zeros((CLASSES, 3)), np.full(CLASSES, -20.0))
            d = g.conv1x1(p, np.zeros((4 * bins, 3)), dist_bias(bins))
        s = g.op("Sigmoid", [s])
        scores.append(g.reshape(s, [1, CLASSES, grid * grid]))
        dists.append((stride, grid, d))
    cls = g.op("Concat", scores, out="cls_score", axis=2)
    g.op("ArgMax", [cls], out="cls_idx", axis=1, keepdims=1)
    if style == "v8":
        g.op("Concat", [g.reshape(d, [1, 4 * bins, n * n]) for _, n, d in dists], out="box_dist", axis=2)
        outs = [("box_dist", [1, 64, ANCHORS]), ("cls_score", [1, CLASSES, ANCHORS]), ("cls_idx", [1, 1, ANCHORS])]
    else:
        names = {8: "box_s8", 16: "box_s16", 32: "box_s32"}
        for stride, n, d in dists:
            g.reshape(d, [1, 68, n * n], out=names[stride])
        outs = [("box_s32", [1, 68, 400]), ("box_s16", [1, 68, 1600]), ("cls_score", [1, CLASSES, ANCHORS]),
                ("cls_idx", [1, 1, ANCHORS]), ("box_s8", [1, 68, 6400])]
    onnx_bytes = finish(g, x, [1, 3, 640, 640],
                        [(n, TensorProto.INT64 if n == "cls_idx" else TensorProto.FLOAT, s) for n, s in outs])
    return onnx_bytes, outs


def detector_outputs(style, x):
    """The detector's outputs (model order) for the input blob x [3, 640, 640],
    as numpy does the model's arithmetic."""
    bins = 16 if style == "v8" else 17
    size = x.shape[1]
    kw, kb = pixel_key_weights("rgb")  # x is already in the model's channel order
    mask = sigmoid(np_conv1x1(x, kw, kb))
    proj = np.concatenate([mask.max(axis=1)[:, None, :], mask.max(axis=2)[:, None, :]], axis=0)  # [6, 1, size]
    first, last = extent_ramps(size)
    ends = np.concatenate([proj * first[0], proj * last[0]], axis=0).max(axis=(1, 2))  # [12]
    scores, dists = [], {}
    for stride, grid in LEVELS:
        if stride == 16:
            frac = np_pool(mask, (stride, stride))
            sw, sb = cell_score_weights()
            s = sigmoid(np_conv1x1(frac, sw, sb))
            lead = sigmoid(CLASS_GAIN * (frac - frac.max(axis=0, keepdims=True) + CLASS_MARGIN))
            present = sigmoid(CLASS_GAIN * (frac - CLASS_PRESENT))
            cls_w4 = np.tile(lead * present, (4, 1, 1))
            d = np_conv1x1(ends[:, None, None] * cls_w4, side_weights(stride), np.zeros(4)) + \
                detector_box_rows(size, stride)
            d = np.clip(d, 0, bins - 1)
            bw, bb = bin_weights(bins)
            d = np.maximum(1 - np.abs(np_conv1x1(d, bw, bb)), 0)
        else:
            s = sigmoid(np.full((CLASSES, grid, grid), -20.0, np.float32))
            d = np.broadcast_to(dist_bias(bins)[:, None, None], (4 * bins, grid, grid))
        scores.append(s.reshape(CLASSES, grid * grid))
        dists[stride] = d.reshape(4 * bins, grid * grid)
    cls = np.concatenate(scores, axis=1)
    idx = cls.argmax(axis=0).astype(np.float32)[None, :]
    if style == "v8":
        return [np.concatenate([dists[8], dists[16], dists[32]], axis=1), cls, idx]
    return [dists[32], dists[16], cls, idx, dists[8]]


def detector_reference(style, order, scale):
    outs = detector_outputs(style, blob(scene_detect(), order, scale))
    cls = outs[1] if style == "v8" else outs[2]
    # Compared: every element where something was found, and a sample of the rest.
    hits = np.nonzero(cls.max(axis=0) > 0.05)[0]
    return outs, hits


def detections(style, outs, threshold, iou=0.45):
    """What the product's decoder and suppression make of the detector's
    outputs: [(class, score, x1, y1, x2, y2)] in input pixels, best first
    (greedy suppression per class above `iou`)."""
    if style == "v8":
        dist, cls, idx = outs
        levels = [(8, 80, 0, dist[:, :6400]), (16, 40, 6400, dist[:, 6400:8000]), (32, 20, 8000, dist[:, 8000:])]
        bins = 16
    else:
        s32, s16, cls, idx, s8 = outs
        levels = [(8, 80, 0, s8), (16, 40, 6400, s16), (32, 20, 8000, s32)]
        bins = 17
    best = idx[0].astype(int)
    score = cls[best, np.arange(cls.shape[1])]
    found = []
    for stride, grid, first, dist in levels:
        ks = np.nonzero(score[first:first + grid * grid] > threshold)[0]
        if len(ks) == 0:
            continue
        sides = (np.arange(bins, dtype=np.float32)[None, :, None] * dist.reshape(4, bins, -1)[:, :, ks]).sum(axis=1)
        cx, cy = ks % grid + 0.5, ks // grid + 0.5
        corners = np.stack([cx - sides[0], cy - sides[1], cx + sides[2], cy + sides[3]]) * stride
        for j, k in enumerate(ks):
            found.append((int(best[first + k]), float(score[first + k]), *(float(v) for v in corners[:, j])))
    found.sort(key=lambda f: -f[1])
    kept = []
    for f in found:
        if not any(k[0] == f[0] and box_iou(k[2:], f[2:]) > iou for k in kept):
            kept.append(f)
    return kept


def box_iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


# --------------------------------------------------------------------------
# Plate detector.

PLATE_BOX = (96.0, 32.0)


def plate_geometry_bias():
    w, h = PLATE_BOX
    box = [0, 0, w, h]
    marks = [-w / 2, -h / 2, w / 2, -h / 2, w / 2, h / 2, -w / 2, h / 2]
    return np.array(box, np.float32), np.array(marks, np.float32)


def plate_positions(channels_xy):
    grid, stride = 20, 32
    pos = np.zeros((len(channels_xy), grid, grid), np.float32)
    col = (np.arange(grid) + 0.5) * stride
    for c, axis in enumerate(channels_xy):
        if axis == "x":
            pos[c] = col[None, :]
        elif axis == "y":
            pos[c] = col[:, None]
    return pos


BOX_AXES = ["x", "y", None, None]
MARK_AXES = ["x", "y"] * 4
PLATE_KEY = np.array([12.0, -12.0, -12.0], np.float32)  # on B, G, R


def plate_detector():
    g = Graph()
    x = "images"
    parts = []
    for stride, grid in LEVELS:
        p = g.pool(x, (stride, stride))
        if stride != 32:
            z = g.conv1x1(p, np.zeros((45, 3)), np.zeros(45))
        else:
            box_b, mark_b = plate_geometry_bias()
            # The mean over the 96 x 32 box of each cell (outside the picture counts as 0).
            win = g.op("AveragePool", [x], kernel_shape=[32, 96], strides=[32, 32], pads=[0, 32, 0, 32],
                       count_include_pad=1)
            box = g.op("Add", [g.conv1x1(p, np.zeros((4, 3)), box_b), g.const(plate_positions(BOX_AXES)[None])])
            obj = g.op("Sigmoid", [g.conv1x1(win, PLATE_KEY[None, :], [-6.0])])
            marks = g.op("Add", [g.conv1x1(p, np.zeros((8, 3)), mark_b),
                                 g.const(plate_positions(MARK_AXES)[None])])
            cls = g.op("Sigmoid", [g.conv1x1(win, np.stack([PLATE_KEY / 3, np.zeros(3)]), [0.0, -2.0])])
            rest = g.conv1x1(p, np.zeros((30, 3)), np.zeros(30))
            z = g.op("Concat", [box, obj, marks, cls, rest], axis=1)
        z = g.reshape(z, [1, 3, 15, grid * grid])
        z = g.op("Transpose", [z], perm=[0, 1, 3, 2])
        parts.append(g.reshape(z, [1, 3 * grid * grid, 15]))
    g.op("Concat", parts, out="plate_out", axis=1)
    return finish(g, x, [1, 3, 640, 640], [("plate_out", TensorProto.FLOAT, [1, 25200, 15])])


def plate_detector_reference(img=None):
    """The plate detector's output [25200, 15] on a 640 x 640 BGR picture (default: scene_plate())."""
    x = blob(scene_plate() if img is None else img, "bgr", 1.0 / 255)
    rows = [np.zeros((3 * 6400 + 3 * 1600, 15), np.float32)]
    padded = np.pad(x, ((0, 0), (0, 0), (32, 32)))
    win = np_pool(padded, (32, 32))  # [3, 20, 22]: cells of the padded picture
    win = (win[:, :, 0:20] + win[:, :, 1:21] + win[:, :, 2:22]) / 3
    box_b, mark_b = plate_geometry_bias()
    box = box_b[:, None, None] + plate_positions(BOX_AXES)
    obj = sigmoid(np_conv1x1(win, PLATE_KEY[None, :], [-6.0]))
    marks = mark_b[:, None, None] + plate_positions(MARK_AXES)
    cls = sigmoid(np_conv1x1(win, np.stack([PLATE_KEY / 3, np.zeros(3)]), [0.0, -2.0]))
    level = np.concatenate([box, obj, marks, cls], axis=0).reshape(15, 400).T
    rows.append(level)
    rows.append(np.zeros((800, 15), np.float32))
    out = np.concatenate(rows, axis=0)
    return out


# --------------------------------------------------------------------------
# Plate recogniser.

def char_weights():
    c = np.arange(CHAR_CLASSES, dtype=np.float32) / (CHAR_CLASSES - 1)
    # Nearest centre: argmax of 2 c m - c^2 with m the column's mean level.
    return np.repeat((2 * c / 3)[:, None], 3, axis=1), -c * c


COLOUR_W = np.array([[12.0, -12.0, -12.0], [-12.0, 12.0, -12.0], [-12.0, -12.0, 12.0],
                     [4.0, 4.0, 4.0], [-4.0, -4.0, -4.0]], np.float32)  # blue, green, red, white, black (BGR)
COLOUR_B = np.array([-1.0, -1.5, -2.0, -8.0, 2.0], np.float32)


def plate_recogniser(with_colour):
    g = Graph()
    x = "images"
    cols = g.pool(x, (48, 8))  # [1, 3, 1, 22]
    cw, cb = char_weights()
    logits = g.conv1x1(cols, cw, cb)
    idx = g.op("ArgMax", [logits], axis=1, keepdims=0)  # [1, 1, 22]
    outs = []
    if with_colour:
        glob = g.pool(x, (48, 176))
        colour = g.op("ArgMax", [g.conv1x1(glob, COLOUR_W, COLOUR_B)], axis=1, keepdims=0)
        g.reshape(colour, [1, 1], out="plate_colour")
        outs.append(("plate_colour", TensorProto.INT64, [1, 1]))
    g.reshape(idx, [1, 22], out="plate_chars")
    outs.append(("plate_chars", TensorProto.INT64, [1, 22]))
    return finish(g, x, [1, 3, 48, 176], outs)


def plate_recogniser_reference(with_colour):
    x = blob(scene_plate_text(), "bgr", 1.0 / 255)
    cw, cb = char_weights()
    chars = np_conv1x1(np_pool(x, (48, 8)), cw, cb).argmax(axis=0).reshape(1, 22).astype(np.int32)
    outs = []
    if with_colour:
        colour = np_conv1x1(np_pool(x, (48, 176)), COLOUR_W, COLOUR_B).argmax(axis=0).reshape(1, 1)
        outs.append(colour.astype(np.int32))
    outs.append(chars)
    return outs


# --------------------------------------------------------------------------
# Plate reader: the built-in table's indexes of two plates.

PLATE_TEXT_LIGHT = "京A12345"
PLATE_TEXT_DEEP = "沪B67890"
TABLE_INDEX = {"京": 1, "沪": 2, "A": 52, "B": 53, **{str(d): 42 + d for d in range(10)}}
TABLE_SIZE = 85
# Columns of each of the seven characters: three each, the last four.
CHAR_SPANS = [(0, 3), (3, 6), (6, 9), (9, 12), (12, 15), (15, 18), (18, 22)]
# Plate blue: B - G - R above 0.25; light or deep: G + R above or below 0.12.
GATE = (24.0, 0.25)
SHADE = (12.0, 0.12)
# Colour logits in the plate colour order (0 black, 1 blue, 2 green,
# 3 white, 4 yellow), on the picture's mean B, G, R.
READER_COLOUR_W = np.array([[-4.0, -4.0, -4.0], [12.0, -12.0, -12.0], [-12.0, 12.0, -12.0],
                            [4.0, 4.0, 4.0], [-12.0, 6.0, 6.0]], np.float32)
READER_COLOUR_B = np.array([2.0, -1.0, -1.5, -7.0, -2.0], np.float32)


def column_indexes(text):
    out = np.zeros(22, np.int64)
    for ch, (a, b) in zip(text, CHAR_SPANS):
        out[a:b] = TABLE_INDEX[ch]
    return out


def reader_weights():
    """Light and deep logits of a column's mean (B, G, R), and the per-class maps."""
    gain, cut = GATE
    sgain, scut = SHADE
    light_w = np.array([[gain, -gain + sgain, -gain + sgain]], np.float32)
    deep_w = np.array([[gain, -gain - sgain, -gain - sgain]], np.float32)
    light_b = np.array([-gain * cut - sgain * scut], np.float32)
    deep_b = np.array([-gain * cut + sgain * scut], np.float32)
    light_i, deep_i = column_indexes(PLATE_TEXT_LIGHT), column_indexes(PLATE_TEXT_DEEP)
    ma = np.zeros((1, TABLE_SIZE, 1, 22), np.float32)
    mb = np.zeros((1, TABLE_SIZE, 1, 22), np.float32)
    base = np.full((1, TABLE_SIZE, 1, 22), -100.0, np.float32)
    base[0, 0] = 0.0  # the blank
    for j in range(22):
        ma[0, light_i[j], 0, j] = 1.0
        mb[0, deep_i[j], 0, j] = 1.0
        base[0, light_i[j], 0, j] = 0.0
        base[0, deep_i[j], 0, j] = 0.0
    return light_w, light_b, deep_w, deep_b, ma, mb, base


def plate_reader():
    g = Graph()
    x = "images"
    cols = g.pool(x, (48, 8))  # [1, 3, 1, 22]
    light_w, light_b, deep_w, deep_b, ma, mb, base = reader_weights()
    # Per column j the light and deep logits become channels 2j and 2j + 1;
    # a grouped 1 x 1 convolution (one group per column) puts each in its
    # class's row (weights 0 or 1; the blank's and other rows from the bias).
    both = g.op("Concat", [g.conv1x1(cols, light_w, light_b), g.conv1x1(cols, deep_w, deep_b)], axis=2)
    both = g.op("Transpose", [both], perm=[0, 3, 2, 1])  # [1, 22, 2, 1]
    both = g.reshape(both, [1, 44, 1, 1])
    w = np.zeros((22 * TABLE_SIZE, 2, 1, 1), np.float32)
    b = np.zeros(22 * TABLE_SIZE, np.float32)
    for j in range(22):
        for c in range(TABLE_SIZE):
            w[j * TABLE_SIZE + c, 0, 0, 0] = ma[0, c, 0, j]
            w[j * TABLE_SIZE + c, 1, 0, 0] = mb[0, c, 0, j]
            b[j * TABLE_SIZE + c] = base[0, c, 0, j]
    logits = g.op("Conv", [both, g.const(w, "w"), g.const(b, "b")], kernel_shape=[1, 1], group=22)
    logits = g.reshape(logits, [1, 22, TABLE_SIZE, 1])
    idx = g.op("ArgMax", [logits], axis=2, keepdims=0)  # [1, 22, 1]
    glob = g.pool(x, (48, 176))
    colour = g.op("ArgMax", [g.conv1x1(glob, READER_COLOUR_W, READER_COLOUR_B)], axis=1, keepdims=0)
    g.reshape(colour, [1, 1], out="plate_colour")
    g.reshape(idx, [1, 22], out="plate_chars")
    return finish(g, x, [1, 3, 48, 176], [("plate_colour", TensorProto.INT64, [1, 1]),
                                          ("plate_chars", TensorProto.INT64, [1, 22])])


def plate_reader_reference(img):
    x = blob(img, "bgr", 1.0 / 255)
    light_w, light_b, deep_w, deep_b, ma, mb, base = reader_weights()
    cols = np_pool(x, (48, 8))
    logits = np_conv1x1(cols, light_w, light_b)[None] * ma + np_conv1x1(cols, deep_w, deep_b)[None] * mb + base
    chars = logits[0].argmax(axis=0).reshape(1, 22).astype(np.int32)
    colour = np_conv1x1(np_pool(x, (48, 176)), READER_COLOUR_W, READER_COLOUR_B).argmax(axis=0).reshape(1, 1)
    return [colour.astype(np.int32), chars]


# --------------------------------------------------------------------------
# Containers and references.

def tensor(name, dims, dtype, size=None, stride=None, layout=None):
    elem = {"f32": 4, "i32": 4, "u8": 1}[dtype]
    n = int(np.prod(dims))
    if stride is None:
        # Rows without padding; a packed BGR picture's row is width x 3 bytes.
        stride = dims[-2] * dims[-1] * elem if layout == "bgr_nhwc" else dims[-1] * elem
    t = {"name": name, "dims": dims, "data_type": dtype, "size": size if size is not None else n * elem,
         "stride": stride}
    if layout:
        t["layout"] = layout
    return t


def container(desc, payload):
    text = json.dumps(desc, indent=1).encode()
    return MAGIC + struct.pack("<IIQ", VERSION, len(text), len(payload)) + text + payload


def svp_inputs():
    return [tensor("images", [1, 3, 640, 640], "u8", size=640 * 640 * 3 // 2, stride=640, layout="nv21"),
            tensor("svp_acl_mbatch_shape_data", [1, 1], "i32"),
            tensor("svp_task_buf", [1, 4096], "u8"),
            tensor("svp_work_buf", [1, 16384], "u8")]


def write_reference(path, outputs, picks):
    """Text lines "output element value": the elements `picks` chooses."""
    lines = []
    for o, arr in enumerate(outputs):
        flat = np.asarray(arr).reshape(-1)
        for i in sorted(picks(o, flat)):
            v = flat[i]
            lines.append(f"{o} {i} {int(v)}" if flat.dtype.kind == "i" else f"{o} {i} {float(v):.6f}")
    path.write_text("\n".join(lines) + "\n")


def sample(flat, step=997):
    return set(range(0, flat.size, step)) | {flat.size - 1}


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    scale = 1.0 / 255

    for style in ("v8", "v6"):
        onnx_bytes, outs = detector(style, "rgb")
        ref, hits = detector_reference(style, "rgb", scale)
        outputs = [tensor(n, s, "f32") for n, s in outs]
        for back in ("svp", "acl"):
            desc = {"backend": back, "payload": "onnx", "scale": scale, "mean": [0, 0, 0], "channel_order": "rgb",
                    "outputs": outputs}
            if back == "svp":
                desc["inputs"] = svp_inputs()
                desc["input_format"] = 262
            else:
                desc["inputs"] = [tensor("images", [1, 640, 640, 3], "u8", size=640 * 640 * 3 // 2, stride=640,
                                         layout="nv21")]
                desc["input_format"] = 1
                desc["acl_work_size"] = 65536
                desc["acl_weight_size"] = len(onnx_bytes)
            (out / f"colour_key_yolo{style}_{back}.om").write_bytes(container(desc, onnx_bytes))
        score_out = 1 if style == "v8" else 2

        def picks(o, flat, score_out=score_out):
            chosen = sample(flat)
            if o == score_out:
                for c in range(CLASSES):
                    chosen |= {c * ANCHORS + int(a) for a in hits}
            elif o == score_out + 1:
                chosen = {int(a) for a in hits}  # best class where something was found
            return chosen
        write_reference(out / f"colour_key_yolo{style}.ref.txt", ref, picks)

    plate = plate_detector()
    desc = {"backend": "acl", "payload": "onnx", "scale": scale, "channel_order": "bgr",
            "inputs": [tensor("images", [1, 640, 640, 3], "u8", layout="bgr_nhwc")],
            "outputs": [tensor("plate_out", [1, 25200, 15], "f32")],
            "acl_work_size": 65536, "acl_weight_size": len(plate)}
    (out / "plate_detect_acl.om").write_bytes(container(desc, plate))
    ref = plate_detector_reference()

    def plate_picks(o, flat):
        rows = np.nonzero(ref[:, 4] > 0.05)[0]
        return sample(flat) | {int(r) * 15 + k for r in rows for k in range(15)}
    write_reference(out / "plate_detect.ref.txt", [ref], plate_picks)

    def rec_desc(outputs, payload):
        return {"backend": "acl", "payload": "onnx", "scale": scale, "channel_order": "bgr",
                "inputs": [tensor("images", [1, 48, 176, 3], "u8", layout="bgr_nhwc")],
                "outputs": outputs, "acl_work_size": 4096, "acl_weight_size": len(payload)}

    everything = lambda o, flat: set(range(flat.size))
    rec = plate_recogniser(False)
    (out / "plate_rec_acl.om").write_bytes(container(rec_desc([tensor("plate_chars", [1, 22], "i32")], rec), rec))
    write_reference(out / "plate_rec_acl.ref.txt", plate_recogniser_reference(False), everything)

    reader = plate_reader()
    outputs = [tensor("plate_colour", [1, 1], "i32"), tensor("plate_chars", [1, 22], "i32")]
    (out / "plate_rec_colour_acl.om").write_bytes(container(rec_desc(outputs, reader), reader))
    write_reference(out / "plate_rec_colour_acl.ref.txt", plate_reader_reference(scene_plate_chars()), everything)

    (out / "colour_key.name").write_text("red 1\ngreen 1\nblue 1\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/platform/npu/models")
