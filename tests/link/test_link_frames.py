"""Frames built and parsed by the product's link code against the
independent framing module (tools/framing)."""
import os
import random
import subprocess
import sys

import pytest

SRC = os.environ["OCULON_SOURCE_DIR"]
TOOL = os.path.join(os.environ["OCULON_BINARY_DIR"], "tests", "link", "link_frame_tool")
sys.path.insert(0, os.path.join(SRC, "tools", "framing"))
import framing  # noqa: E402


def run(args, text):
    out = subprocess.run([TOOL] + args, input=text, capture_output=True, text=True, check=True).stdout
    return [line.split()[1:] for line in out.splitlines() if line.startswith(("FRAME", "NONE"))]


def build(requests):
    """requests: (link, cmd, need_ack, is_ack, data) -> list of bytes or None."""
    text = "".join("%s %x %d %d %s\n" % (l, c, na, ia, d.hex() or "-") for l, c, na, ia, d in requests)
    return [bytes.fromhex(r[0]) if r else None for r in run(["build"], text)]


def parse(link, stream):
    frames = run(["parse", link], stream.hex())
    return [(int(c, 16), int(na), int(ia), int(s), b"" if d == "-" else bytes.fromhex(d))
            for c, na, ia, s, d in frames]


def data(n, seed=0):
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(n))


@pytest.mark.parametrize("link", ["camera", "server"])
def test_long_frames_built_by_the_product(link):
    sizes = [0, 1, 15, 2024, 2025, 65536, 204779]
    reqs = [(link, 0x20 + i, i & 1, (i >> 1) & 1, data(n, i)) for i, n in enumerate(sizes)]
    reqs.append((link, 0x80, 1, 0, b"\x01"))
    reqs.append((link, 0x21, 0, 0, data(204780)))  # one byte too many: refused
    got = build(reqs)
    for seq, ((_, cmd, na, ia, d), frame) in enumerate(zip(reqs[:-1], got), start=1):
        assert frame == framing.build_long(cmd, d, seq=seq, need_ack=na, is_ack=ia), (cmd, len(d))
    assert got[-1] is None


def test_known_long_frame():
    # The first frame on a fresh link carries sequence number 1.
    (frame,) = build([("camera", 0x80, 1, 0, b"\x01")])
    assert frame == framing.from_hex("55 66 AA BB 01 01 00 00 00 01 00 80 BB 53 F5 7A 01 92 2D 31 08")


def test_camera_stream_frame():
    video = data(4072, 5)
    got = build([("camera", 0x11, 0, 0, b""), ("camera", 0x90, 0, 0, video), ("camera", 0x12, 0, 0, b""),
                 ("server", 0x90, 0, 0, video[:16])])
    assert got[:3] == [framing.build_long(0x11, seq=1), framing.build_long(0x90, video, seq=0),
                       framing.build_long(0x12, seq=2)]
    assert got[3] is None


@pytest.mark.parametrize("link", ["udp", "tcp"])
def test_small_frames_built_by_the_product(link):
    sizes = [0, 1, 100, 1014, 1015]
    reqs = [(link, 0x01 + i, i & 1, (i >> 1) & 1, data(n, i)) for i, n in enumerate(sizes)]
    got = build(reqs)
    for seq, ((_, cmd, na, ia, d), frame) in enumerate(zip(reqs[:-1], got), start=1):
        assert frame == framing.build_small(cmd, d, seq=seq, need_ack=na, is_ack=ia)
    assert got[-1] is None
    assert build([(link, 0x00, 0, 0, b"")]) == [framing.from_hex("55 66 00 00 00 01 00 00 D5 A6")]


def _noise(rnd, n):
    return bytes(rnd.choice([0x00, 0x66, 0xAA, 0xBB, 0x12, 0xFE]) for _ in range(n))


def _clean(rnd, n):
    """Data without 0x55, so that a rejected frame's body holds no magic."""
    return bytes(b if b != 0x55 else 0x54 for b in (rnd.randrange(256) for _ in range(n)))


@pytest.mark.parametrize("kind,link", [("long", "camera"), ("long", "server"), ("small", "udp"), ("small", "tcp")])
def test_product_parser_agrees_with_the_module(kind, link):
    rnd = random.Random(kind + link)
    build_frame = framing.build_long if kind == "long" else framing.build_small
    stream = b""
    for i in range(200):
        n = rnd.choice([0, 1, 2, 7, 300, 1000])
        frame = bytearray(build_frame(rnd.randrange(256), data(n, i), seq=rnd.randrange(65536),
                                      need_ack=rnd.randrange(2), is_ack=rnd.randrange(2)))
        what = rnd.randrange(6)
        if what == 0:  # corrupt a data or check byte of a frame with clean contents
            frame = bytearray(build_frame(0x33, _clean(rnd, n), seq=rnd.randrange(65536)))
            head = 16 if kind == "long" else 8
            frame[rnd.randrange(head, len(frame))] ^= 0x01
        elif what == 1:
            stream += _noise(rnd, rnd.randrange(1, 9))
        elif what == 2:
            stream += b"\x55"
        stream += bytes(frame)
    expected = [(f.cmd, int(f.need_ack), int(f.is_ack), f.seq, f.data) for f in
                (framing.parse_long(stream) if kind == "long" else framing.parse_small(stream))]
    assert len(expected) > 150
    assert parse(link, stream) == expected
