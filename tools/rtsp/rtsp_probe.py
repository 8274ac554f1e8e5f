#!/usr/bin/python3
"""A small RTSP client that looks at what a server sends, packet by packet.

It speaks just enough RTSP (OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN) to play
the first stream of a URL over UDP or interleaved TCP, and records every RTP
packet (size with header, marker bit, sequence number, time stamp, payload
type, NAL unit type) and every RTCP sender report (NTP and RTP times) with the
monotonic time of its arrival. Standard library only.

    rtsp_probe.py rtsp://192.168.144.60/video0 --seconds 3 [--tcp] [--json]
"""
import argparse
import json
import math
import re
import select
import socket
import struct
import sys
import time
import urllib.parse


def readable(socks, until):
    """The sockets of socks that have something to read, waiting until the
    monotonic time `until` at most (poll: any descriptor number works)."""
    p = select.poll()
    by_fd = {s.fileno(): s for s in socks}
    for fd in by_fd:
        p.register(fd, select.POLLIN)
    timeout_ms = max(0, math.ceil((until - time.monotonic()) * 1000))
    return [by_fd[fd] for fd, _ in p.poll(timeout_ms)]


class RtspError(Exception):
    pass


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def header(self, name, default=None):
        return self.headers.get(name.lower(), default)


class RtspConnection:
    """One RTSP control connection; interleaved data is kept aside."""

    def __init__(self, url, timeout=10.0):
        self.url = url
        parts = urllib.parse.urlsplit(url)
        self.host = parts.hostname
        self.port = parts.port or 554
        self.timeout = timeout
        self.sock = socket.create_connection((self.host, self.port), timeout=timeout)
        self.cseq = 0
        self.buf = b""
        self.interleaved = []  # (channel, data, arrival)
        self.session = None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def request(self, method, url=None, headers=None, timeout=None):
        self.cseq += 1
        lines = [f"{method} {url or self.url} RTSP/1.0", f"CSeq: {self.cseq}", "User-Agent: rtsp_probe"]
        if self.session:
            lines.append(f"Session: {self.session}")
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return self._read_response(timeout if timeout is not None else self.timeout)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise RtspError("timed out waiting for the server")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except socket.timeout as e:
            raise RtspError("timed out waiting for the server") from e
        if not data:
            raise RtspError("connection closed by the server")
        self.buf += data

    def _take_interleaved(self, deadline):
        """Takes one '$' frame from the front of the buffer; False when the
        buffer does not start with one."""
        if not self.buf.startswith(b"$"):
            return False
        while len(self.buf) < 4:
            self._fill(deadline)
        channel, length = self.buf[1], struct.unpack(">H", self.buf[2:4])[0]
        while len(self.buf) < 4 + length:
            self._fill(deadline)
        self.interleaved.append((channel, self.buf[4 : 4 + length], time.monotonic()))
        self.buf = self.buf[4 + length :]
        return True

    def _read_response(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            while self.buf and self._take_interleaved(deadline):
                pass
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0 and not self.buf.startswith(b"$"):
                break
            self._fill(deadline)
        head = self.buf[:end].decode("latin-1").split("\r\n")
        self.buf = self.buf[end + 4 :]
        m = re.match(r"RTSP/1\.0 (\d+) ?(.*)", head[0])
        if not m:
            raise RtspError(f"bad status line {head[0]!r}")
        headers = {}
        for line in head[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill(deadline)
        body = self.buf[:length]
        self.buf = self.buf[length:]
        if "session" in headers:
            self.session = headers["session"].split(";")[0]
        return Response(int(m.group(1)), m.group(2), headers, body)

    def read_interleaved(self, until, done=None):
        """Reads interleaved frames until the monotonic time `until`, or
        until done() holds."""
        while time.monotonic() < until:
            while self.buf and self._take_interleaved(until + 5):
                pass
            if done is not None and done():
                break
            if not readable([self.sock], until):
                break
            data = self.sock.recv(65536)
            if not data:
                break
            self.buf += data


def describe(url, timeout=10.0):
    """(status, sdp text, seconds taken) of a DESCRIBE."""
    start = time.monotonic()
    c = RtspConnection(url, timeout)
    try:
        r = c.request("DESCRIBE", headers={"Accept": "application/sdp"}, timeout=timeout)
        return r.status, r.body.decode("latin-1"), time.monotonic() - start
    finally:
        c.close()


def control_url(base, sdp):
    """The first media's control URL."""
    control = None
    in_media = False
    for line in sdp.splitlines():
        if line.startswith("m="):
            in_media = True
        elif in_media and line.startswith("a=control:"):
            control = line[len("a=control:") :]
            break
    if control is None or control == "*":
        return base
    if control.startswith("rtsp://"):
        return control
    return base.rstrip("/") + "/" + control


def parse_rtp(data, arrival, codec):
    if len(data) < 12 or data[0] >> 6 != 2:
        return None
    cc = data[0] & 0x0F
    ext = data[0] & 0x10
    off = 12 + 4 * cc
    if ext and len(data) >= off + 4:
        off += 4 + 4 * struct.unpack(">H", data[off + 2 : off + 4])[0]
    nal = None
    start = True  # the packet starts a NAL unit (false: a later fragment of one)
    if len(data) > off:
        if codec == "h265":
            nal = (data[off] >> 1) & 0x3F
            if nal == 49 and len(data) > off + 2:  # fragmentation unit: the fragment's type
                start = bool(data[off + 2] & 0x80)
                nal = data[off + 2] & 0x3F
        else:
            nal = data[off] & 0x1F
            if nal == 28 and len(data) > off + 1:
                start = bool(data[off + 1] & 0x80)
                nal = data[off + 1] & 0x1F
    return {
        "size": len(data),
        "marker": bool(data[1] & 0x80),
        "pt": data[1] & 0x7F,
        "seq": struct.unpack(">H", data[2:4])[0],
        "ts": struct.unpack(">I", data[4:8])[0],
        "ssrc": struct.unpack(">I", data[8:12])[0],
        "nal": nal,
        "start": start,
        "arrival": arrival,
    }


class Depacketizer:
    """H.264 RTP payloads (single NAL units, STAP-A, FU-A) to Annex-B."""

    def __init__(self):
        self.au = bytearray()

    def add(self, payload):
        if not payload:
            return
        kind = payload[0] & 0x1F
        if 1 <= kind <= 23:
            self.au += b"\x00\x00\x00\x01" + payload
        elif kind == 24:
            off = 1
            while off + 2 <= len(payload):
                n = struct.unpack_from(">H", payload, off)[0]
                self.au += b"\x00\x00\x00\x01" + payload[off + 2:off + 2 + n]
                off += 2 + n
        elif kind == 28 and len(payload) > 2:
            if payload[1] & 0x80:
                self.au += b"\x00\x00\x00\x01" + bytes([(payload[0] & 0xE0) | (payload[1] & 0x1F)])
            self.au += payload[2:]

    def take(self):
        au, self.au = bytes(self.au), bytearray()
        return au


def nal_types(unit):
    """The NAL unit types of an H.264 access unit (Annex-B), in order."""
    return [unit[m.end()] & 0x1F for m in re.finditer(rb"\x00\x00\x01", unit) if m.end() < len(unit)]


def rtp_payload(data):
    """(marker, time stamp, payload) of an RTP packet, or None."""
    if len(data) < 12 or data[0] >> 6 != 2:
        return None
    off = 12 + 4 * (data[0] & 0x0F)
    if data[0] & 0x10 and len(data) >= off + 4:
        off += 4 + 4 * struct.unpack_from(">H", data, off + 2)[0]
    end = len(data)
    if data[0] & 0x20:
        end -= data[-1]
    return bool(data[1] & 0x80), struct.unpack_from(">I", data, 4)[0], data[off:end]


def take_interleaved(buf):
    """The complete items at the front of buf (a bytearray of what an RTSP
    connection carrying RTP interleaved has received), each taken off it:
    (channel, packet) for an interleaved packet, (None, (status line,
    {lower-case header: value})) for an RTSP answer. Stops at an item not
    yet whole."""
    while buf:
        if buf[0] == 0x24:  # '$': an interleaved packet
            if len(buf) < 4:
                return
            n = struct.unpack_from(">H", buf, 2)[0]
            if len(buf) < 4 + n:
                return
            item = (buf[1], bytes(buf[4:4 + n]))
            del buf[:4 + n]
            yield item
        else:  # an RTSP answer
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(buf[:end]).decode("latin-1").split("\r\n")
            fields = {k.strip().lower(): v.strip()
                      for k, v in (line.split(":", 1) for line in head[1:] if ":" in line)}
            length = int(fields.get("content-length", "0"))
            if len(buf) < end + 4 + length:
                return
            del buf[:end + 4 + length]
            yield None, (head[0], fields)


def parse_rtcp(data, arrival):
    """Sender reports of a compound RTCP packet."""
    reports = []
    off = 0
    while off + 4 <= len(data):
        pt = data[off + 1]
        length = (struct.unpack(">H", data[off + 2 : off + 4])[0] + 1) * 4
        if pt == 200 and off + 20 <= len(data):
            ssrc, ntp_hi, ntp_lo, rtp_ts = struct.unpack(">IIII", data[off + 4 : off + 20])
            reports.append(
                {"ssrc": ssrc, "ntp": ntp_hi + ntp_lo / 2**32, "rtp_ts": rtp_ts, "arrival": arrival}
            )
        off += length
    return reports


def play(url, seconds=3.0, tcp=False, timeout=10.0, markers=None, reports=None):
    """Plays the stream for `seconds` and returns what arrived. With markers
    and/or reports it stops as soon as that many access units (RTP marker
    bits) and RTCP sender reports arrived; seconds is then the bound."""
    c = RtspConnection(url, timeout)
    rtp_sock = rtcp_sock = None
    try:
        r = c.request("DESCRIBE", headers={"Accept": "application/sdp"})
        if r.status != 200:
            raise RtspError(f"DESCRIBE answered {r.status}")
        sdp = r.body.decode("latin-1")
        codec = "h265" if "H265" in sdp.upper() else "h264"
        base = r.header("content-base", url)
        track = control_url(base, sdp)
        if tcp:
            transport = "RTP/AVP/TCP;unicast;interleaved=0-1"
        else:
            rtp_sock, rtcp_sock = udp_pair()
            p = rtp_sock.getsockname()[1]
            transport = f"RTP/AVP;unicast;client_port={p}-{p + 1}"
        r = c.request("SETUP", url=track, headers={"Transport": transport})
        if r.status != 200:
            raise RtspError(f"SETUP answered {r.status}")
        server_transport = r.header("transport", "")
        r = c.request("PLAY", url=base, headers={"Range": "npt=0.000-"})
        if r.status != 200:
            raise RtspError(f"PLAY answered {r.status}")
        rtp, srs = [], []
        until = time.monotonic() + seconds
        counted = {"at": 0, "markers": 0, "reports": 0}

        def enough():
            if markers is None and reports is None:
                return False
            items = c.interleaved
            for channel, data, _ in items[counted["at"]:]:
                if channel == 0 and len(data) > 1 and data[1] & 0x80:
                    counted["markers"] += 1
                elif channel == 1 and len(data) > 1 and data[1] == 200:
                    counted["reports"] += 1
            counted["at"] = len(items)
            return counted["markers"] >= (markers or 0) and counted["reports"] >= (reports or 0)

        def enough_udp():
            if markers is None and reports is None:
                return False
            return sum(p["marker"] for p in rtp) >= (markers or 0) and len(srs) >= (reports or 0)

        if tcp:
            c.read_interleaved(until, enough)
            for channel, data, arrival in c.interleaved:
                if channel == 0:
                    p = parse_rtp(data, arrival, codec)
                    if p:
                        rtp.append(p)
                elif channel == 1:
                    srs += parse_rtcp(data, arrival)
        else:
            while time.monotonic() < until and not enough_udp():
                for s in readable([rtp_sock, rtcp_sock], until):
                    data = s.recv(65536)
                    arrival = time.monotonic()
                    if s is rtp_sock:
                        p = parse_rtp(data, arrival, codec)
                        if p:
                            rtp.append(p)
                    else:
                        srs += parse_rtcp(data, arrival)
        try:
            c.request("TEARDOWN", url=base, timeout=2.0)
        except (RtspError, OSError):
            pass
        return {"codec": codec, "sdp": sdp, "transport": server_transport, "rtp": rtp, "sender_reports": srs}
    finally:
        c.close()
        for s in (rtp_sock, rtcp_sock):
            if s:
                s.close()


def udp_pair():
    """Two UDP sockets on an even port and the next one, with room for the
    packets of a few large frames."""
    for _ in range(50):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        a.bind(("0.0.0.0", 0))
        p = a.getsockname()[1]
        if p % 2 == 0 and p < 65535:
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                b.bind(("0.0.0.0", p + 1))
                return a, b
            except OSError:
                b.close()
        a.close()
    raise RtspError("no free UDP port pair")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("url")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--tcp", action="store_true", help="RTP interleaved on the RTSP connection")
    ap.add_argument("--json", action="store_true", help="print everything as JSON")
    ap.add_argument("--markers", type=int, help="stop once this many access units arrived (seconds: the bound)")
    ap.add_argument("--reports", type=int, help="stop once this many sender reports arrived (seconds: the bound)")
    args = ap.parse_args()
    out = play(args.url, args.seconds, args.tcp, markers=args.markers, reports=args.reports)
    if args.json:
        json.dump(out, sys.stdout)
        print()
        return
    rtp = out["rtp"]
    print(f"codec {out['codec']}, transport {out['transport']}")
    print(f"{len(rtp)} RTP packets, largest {max((p['size'] for p in rtp), default=0)} bytes, "
          f"{sum(p['marker'] for p in rtp)} with the marker bit")
    for sr in out["sender_reports"]:
        print(f"sender report: NTP {sr['ntp']:.6f} RTP {sr['rtp_ts']} (arrived {sr['arrival']:.6f})")


if __name__ == "__main__":
    main()
