"""The independent framing module against known bytes and a second CRC
implementation (crcmod)."""
import os
import random
import sys

import crcmod
import pytest

sys.path.insert(0, os.path.join(os.environ.get("OCULON_SOURCE_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..", "..")), "tools", "framing"))
import framing  # noqa: E402

# cmd 0x80, data 01, need-ack, seq 1
LONG_0X80 = framing.from_hex("55 66 AA BB 01 01 00 00 00 01 00 80 BB 53 F5 7A 01 92 2D 31 08")
# cmd 0x00, no data, ctrl 0, seq 1, CRC-16 0xA6D5 low byte first
SMALL_0X00 = framing.from_hex("55 66 00 00 00 01 00 00 D5 A6")


def test_crc_check_values():
    assert framing.crc32(b"123456789") == 0x89A1897F
    assert framing.crc16(b"123456789") == 0x31C3
    assert framing.crc32(b"") == 0 and framing.crc16(b"") == 0


def test_crc32_matches_crcmod():
    ref = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=False, xorOut=0)
    rnd = random.Random(7)
    for size in (1, 2, 15, 256, 4097):
        data = bytes(rnd.randrange(256) for _ in range(size))
        assert framing.crc32(data) == ref(data)
        # A check carried on over a second piece is the check of both.
        assert framing.crc32(data[size // 3:], framing.crc32(data[:size // 3])) == ref(data)


def test_build_known_frames():
    assert framing.build_long(0x80, b"\x01", seq=1, need_ack=True) == LONG_0X80
    assert framing.build_small(0x00, b"", seq=1) == SMALL_0X00


def test_parse_known_frames():
    (f,) = framing.parse_long(LONG_0X80)
    assert (f.cmd, f.data, f.seq, f.need_ack, f.is_ack) == (0x80, b"\x01", 1, True, False)
    (s,) = framing.parse_small(SMALL_0X00)
    assert (s.cmd, s.data, s.seq, s.ctrl) == (0x00, b"", 1, 0)


@pytest.mark.parametrize("kind", ["long", "small"])
def test_round_trip_byte_by_byte_with_noise(kind):
    build = framing.build_long if kind == "long" else framing.build_small
    parser = framing.LongParser() if kind == "long" else framing.SmallParser()
    frames = [build(c, bytes(range(c % 50)), seq=c * 7, need_ack=c & 1, is_ack=c & 2) for c in range(40)]
    stream = b""
    for i, f in enumerate(frames):
        stream += b"\x55" * (i % 3) + b"\x00\x66" + f
    got = []
    for b in stream:
        got += parser.feed(bytes([b]))
    assert [g.raw for g in got] == frames
    assert parser.pending() == b""


@pytest.mark.parametrize("kind,bad_at,reason", [
    ("long", 4, "ctrl"), ("long", 13, "head crc"), ("long", 17, "pack crc"),
    ("small", 2, "ctrl"), ("small", 9, "crc"),
])
def test_rejected_frame_then_good_frame(kind, bad_at, reason):
    build = framing.build_long if kind == "long" else framing.build_small
    parser = framing.LongParser() if kind == "long" else framing.SmallParser()
    bad = bytearray(build(0x11, b"\x01\x02", seq=3))
    bad[bad_at] ^= 0x04
    good = build(0x12, b"\x09", seq=4)
    got = parser.feed(bytes(bad) + good)
    assert [g.cmd for g in got] == [0x12]
    assert parser.errors[0] == reason


def test_length_bound():
    parser = framing.LongParser(max_data=10)
    assert parser.feed(framing.build_long(1, b"x" * 11)) == []
    assert parser.errors == ["length"]
    assert len(parser.feed(framing.build_long(1, b"x" * 10))) == 1
