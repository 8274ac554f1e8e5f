"""Framing of the module's two link protocols, for test peers and tools.

Written on its own, with the Python standard library only, so that a fault in
the product's framing code cannot hide behind the same fault here.

Long frame (camera link and TCP 37256), little-endian:
    55 66 AA BB | ctrl u8 | n u32 | seq u16 | cmd u8 | head CRC-32 u32
    | data (n bytes) | packet CRC-32 u32
  The head CRC covers bytes 0..11, the packet CRC bytes 0..15+n.

Small frame (serial, UDP 37260, TCP 37260), little-endian:
    55 66 | ctrl u8 | n u16 | seq u16 | cmd u8 | data (n bytes) | CRC-16 u16
  The CRC-16 covers bytes 0..7+n and is sent low byte first.

ctrl: bit 0 need-ack, bit 1 is-ack, bits 2..7 zero.

CRC-32: polynomial 0x04C11DB7, most significant bit first, initial value 0,
no reflection, no final inversion ("123456789" -> 0x89A1897F).
CRC-16: XMODEM (binascii.crc_hqx from 0; "123456789" -> 0x31C3).
"""

import binascii
import struct
from dataclasses import dataclass, field

LONG_MAGIC = b"\x55\x66\xaa\xbb"
SMALL_MAGIC = b"\x55\x66"
LONG_HEAD_LEN = 16
LONG_OVERHEAD = 20
SMALL_HEAD_LEN = 8
SMALL_OVERHEAD = 10


# binascii.crc32 computes the same polynomial least significant bit first
# (in C): an MSB-first CRC is the bit-reversed LSB-first CRC of the data with
# every byte's bits reversed, from the bit-reversed initial register, so
# large frames (the camera's video) cost little time to frame and check.
_REVERSED_BITS = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))


def _reversed32(x):
    return int(f"{x:032b}"[::-1], 2)


def crc32(data, crc=0):
    """CRC-32, MSB first, polynomial 0x04C11DB7, no reflection, no final XOR."""
    # binascii.crc32 inverts its register on the way in and out.
    reg = binascii.crc32(bytes(data).translate(_REVERSED_BITS), _reversed32(crc) ^ 0xFFFFFFFF) ^ 0xFFFFFFFF
    return _reversed32(reg)


def crc16(data, crc=0):
    """CRC-16/XMODEM."""
    return binascii.crc_hqx(bytes(data), crc)


def _ctrl(need_ack, is_ack):
    return (1 if need_ack else 0) | ((1 if is_ack else 0) << 1)


@dataclass(frozen=True)
class Frame:
    """One received or built frame."""
    cmd: int
    data: bytes = b""
    seq: int = 0
    need_ack: bool = False
    is_ack: bool = False
    ctrl: int = 0
    raw: bytes = field(default=b"", repr=False, compare=False)


def build_long(cmd, data=b"", seq=0, need_ack=False, is_ack=False, ctrl=None):
    """Bytes of one long frame. ctrl, when given, overrides need_ack/is_ack."""
    data = bytes(data)
    c = _ctrl(need_ack, is_ack) if ctrl is None else ctrl
    head = LONG_MAGIC + struct.pack("<BIHB", c, len(data), seq & 0xFFFF, cmd & 0xFF)
    head += struct.pack("<I", crc32(head))
    body = head + data
    return body + struct.pack("<I", crc32(body))


def build_small(cmd, data=b"", seq=0, need_ack=False, is_ack=False, ctrl=None):
    """Bytes of one small frame. ctrl, when given, overrides need_ack/is_ack."""
    data = bytes(data)
    if len(data) > 0xFFFF:
        raise ValueError("small frame data longer than 65535 bytes")
    c = _ctrl(need_ack, is_ack) if ctrl is None else ctrl
    body = SMALL_MAGIC + struct.pack("<BHHB", c, len(data), seq & 0xFFFF, cmd & 0xFF) + data
    return body + struct.pack("<H", crc16(body))


def _frame(cmd, data, seq, ctrl, raw):
    return Frame(cmd=cmd, data=bytes(data), seq=seq, need_ack=bool(ctrl & 1),
                 is_ack=bool(ctrl & 2), ctrl=ctrl, raw=bytes(raw))


class _StreamParser:
    """Common buffer handling: keep unparsed bytes, find the magic, and on a
    rejected frame drop the first magic byte and search again."""

    magic = b""

    def __init__(self, max_data):
        self.max_data = max_data
        self.buf = bytearray()
        self.errors = []  # (reason, offset-independent detail) per rejected frame

    def feed(self, data):
        """Add received bytes; return the list of complete, valid frames."""
        self.buf += data
        out = []
        while True:
            start = self.buf.find(self.magic)
            if start < 0:
                # keep a trailing partial magic
                keep = 0
                for k in range(len(self.magic) - 1, 0, -1):
                    if self.buf.endswith(self.magic[:k]):
                        keep = k
                        break
                del self.buf[:len(self.buf) - keep]
                return out
            del self.buf[:start]
            result = self._try_frame()
            if result is None:
                return out  # need more bytes
            if isinstance(result, str):
                self.errors.append(result)
                del self.buf[:1]
                continue
            frame, size = result
            del self.buf[:size]
            out.append(frame)

    def pending(self):
        """Bytes held that did not yet form a frame."""
        return bytes(self.buf)


class LongParser(_StreamParser):
    """Stream parser of long frames; max_data bounds n (default: no bound
    beyond 2**32 - 1)."""

    magic = LONG_MAGIC

    def __init__(self, max_data=0xFFFFFFFF):
        super().__init__(max_data)

    def _try_frame(self):
        b = self.buf
        if len(b) < LONG_HEAD_LEN:
            if len(b) > 4 and b[4] & 0xFC:
                return "ctrl"
            return None
        ctrl, n, seq, cmd, hcrc = struct.unpack_from("<BIHBI", b, 4)
        if ctrl & 0xFC:
            return "ctrl"
        if n > self.max_data:
            return "length"
        if crc32(b[:12]) != hcrc:
            return "head crc"
        total = LONG_OVERHEAD + n
        if len(b) < total:
            return None
        (pcrc,) = struct.unpack_from("<I", b, LONG_HEAD_LEN + n)
        if crc32(b[:LONG_HEAD_LEN + n]) != pcrc:
            return "pack crc"
        return _frame(cmd, b[LONG_HEAD_LEN:LONG_HEAD_LEN + n], seq, ctrl, b[:total]), total


class SmallParser(_StreamParser):
    """Stream parser of small frames; max_data bounds n (default 65535)."""

    magic = SMALL_MAGIC

    def __init__(self, max_data=0xFFFF):
        super().__init__(max_data)

    def _try_frame(self):
        b = self.buf
        if len(b) < SMALL_HEAD_LEN:
            if len(b) > 2 and b[2] & 0xFC:
                return "ctrl"
            return None
        ctrl, n, seq, cmd = struct.unpack_from("<BHHB", b, 2)
        if ctrl & 0xFC:
            return "ctrl"
        if n > self.max_data:
            return "length"
        total = SMALL_OVERHEAD + n
        if len(b) < total:
            return None
        (crc,) = struct.unpack_from("<H", b, SMALL_HEAD_LEN + n)
        if crc16(b[:SMALL_HEAD_LEN + n]) != crc:
            return "crc"
        return _frame(cmd, b[SMALL_HEAD_LEN:SMALL_HEAD_LEN + n], seq, ctrl, b[:total]), total


def parse_long(data, max_data=0xFFFFFFFF):
    """All valid long frames in a byte string (rejected ones are skipped)."""
    return LongParser(max_data).feed(data)


def parse_small(data, max_data=0xFFFF):
    """All valid small frames in a byte string (rejected ones are skipped)."""
    return SmallParser(max_data).feed(data)


def from_hex(text):
    """Bytes from hex text with any blanks: "55 66 aa bb" -> b"Uf\\xaa\\xbb"."""
    return bytes.fromhex("".join(text.split()))


def to_hex(data):
    return " ".join("%02X" % b for b in bytes(data))
