#!/usr/bin/python3
"""Camera simulator: the camera's side of the long protocol on TCP 37256.

It listens (by default on 192.168.144.25:37256 inside the device sandbox's
camera namespace), answers the module's record-status query 0x80, its
encoding-parameter query 0x83 (codec and picture size scriptable) and the
version query 0x94, streams numbered payloads as cmd 0x90 frames once the
module asks for video (0x90 with data byte 1), and records every frame it
receives with its ctrl byte and sequence number. Faults on demand: drop the
connection, stall (stop reading and answering), refuse connections, corrupt
outgoing frames, restart (down for a while, then listening again).

Python API (see docs/peers.md):

    sim = CameraSim().start()
    sim.wait_connections(1, timeout=5)
    r = sim.received.wait(match(cmd=0x80), timeout=2)
    sim.set_encode(codec=2, width=1920, height=1080)
    sim.drop(); sim.stall(True); sim.hold(True); sim.refuse(True); sim.corrupt(1)
    sim.stop()

Command line: camsim.py --help. Typed commands on standard input while it
runs: codec N, size WxH, stream on|off, drop, stall on|off, refuse on|off,
hold on|off, corrupt N, send CMD [HEX] [ack], restart SECONDS, quit.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "clients"))

from peer import Received, Recorder, framing, match, parse_send_item, socket_in_netns  # noqa: E402,F401

CAMERA_HOST = "192.168.144.25"
CAMERA_PORT = 37256
SUBHEADER_LEN = 6  # leads every 0x90 data; the module does not read it


class _Conn:
    def __init__(self, sock, number, peer):
        self.sock = sock
        self.number = number
        self.peer = peer
        self.alive = True
        self.send_lock = threading.Lock()


class CameraSim:
    """The simulated camera. Thread-safe; every public method may be called
    from any thread while it runs."""

    def __init__(self, host=CAMERA_HOST, port=CAMERA_PORT, netns="auto", codec=1, width=1280, height=720,
                 version=0x01020304, record_status=b"\x00", valid=1, stream_interval=0.04, payload_size=32,
                 stream_source=None, answers=None, log=None, steady=False):
        self.host = host
        self.port = port
        self.netns = os.environ.get("DEVROOT_CAMERA_NETNS") if netns == "auto" else netns
        self.codec = codec
        self.width = width
        self.height = height
        self.valid = valid
        self.version = version
        self.record_status = bytes(record_status)
        self.stream_interval = stream_interval
        # steady: frames on a fixed schedule (frame k at start + k x
        # interval) instead of an interval's sleep after each send, which
        # runs a little slow; a schedule missed by more than an interval
        # starts again from now.
        self.steady = steady
        self.payload_size = payload_size
        # stream_source(n) -> bytes of encoded frame n; None: numbered payloads.
        self.stream_source = stream_source
        # {cmd: bytes or callable(Received) -> bytes or None}: extra answers,
        # sent (is-ack) when a request with need-ack arrives.
        self.answers = dict(answers or {})
        self.log = log
        self.received = Recorder()     # Received, every valid frame
        self.accepted = Recorder()     # (conn number, peer address, time)
        self.disconnected = Recorder()  # (conn number, time), whoever closed
        self.stream_requests = Recorder()  # Received of 0x90 requests
        self.sent_stream = 0           # 0x90 frames sent
        self.rx_errors = []            # framing errors seen on received bytes
        self._lock = threading.RLock()
        self._conns = []
        self._conn_count = 0
        self._seq = 0
        self._listener = None
        self._refusing = False
        self._stalled = False
        self._held = False
        self._streaming = False
        self._corrupt = 0
        self._corrupt_where = "pack"
        self._running = False
        self._threads = []

    # ---------------------------------------------------------------- life
    def start(self):
        self._running = True
        self._open_listener()
        self._spawn(self._accept_loop, "camsim-accept")
        self._spawn(self._stream_loop, "camsim-stream")
        return self

    def stop(self):
        self._running = False
        with self._lock:
            self._close_listener()
            conns = list(self._conns)
        for c in conns:
            self._close_conn(c)
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(timeout=2)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -------------------------------------------------------------- state
    @property
    def connected(self):
        with self._lock:
            return any(c.alive for c in self._conns)

    @property
    def connections(self):
        """How many connections were accepted so far."""
        with self._lock:
            return self._conn_count

    @property
    def streaming(self):
        return self._streaming

    def frames(self, cmd=None, since=0):
        return [r for r in self.received.items(since) if cmd is None or r.cmd == cmd]

    def wait_connections(self, n, timeout=5.0):
        """Waits until n connections were accepted in all."""
        self.accepted.wait_count(n, timeout=timeout)

    def wait_connected(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not self.connected:
            if time.monotonic() > deadline:
                raise TimeoutError("no connection within %.1f s" % timeout)
            time.sleep(0.01)

    def wait_disconnected(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while self.connected:
            if time.monotonic() > deadline:
                raise TimeoutError("still connected after %.1f s" % timeout)
            time.sleep(0.01)

    # ------------------------------------------------------------ control
    def set_encode(self, codec=None, width=None, height=None, valid=None):
        """What the next 0x83 answers carry."""
        with self._lock:
            if codec is not None:
                self.codec = codec
            if width is not None:
                self.width = width
            if height is not None:
                self.height = height
            if valid is not None:
                self.valid = valid

    def set_streaming(self, on):
        self._streaming = bool(on)

    def send(self, cmd, data=b"", need_ack=False, is_ack=False, seq=None):
        """One frame to the module on the newest connection; returns its seq."""
        conn = self._newest()
        if conn is None:
            raise ConnectionError("no connection")
        return self._send_frame(conn, cmd, data, need_ack, is_ack, seq)

    def send_raw(self, data):
        conn = self._newest()
        if conn is None:
            raise ConnectionError("no connection")
        with conn.send_lock:
            conn.sock.sendall(bytes(data))

    # ------------------------------------------------------------- faults
    def drop(self):
        """Closes every connection now; the module is expected to reconnect."""
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            self._close_conn(c)

    def stall(self, on=True):
        """Stops (or resumes) reading, answering and streaming; connections stay open."""
        self._stalled = bool(on)

    def hold(self, on=True):
        """Holds the stream back (or lets it go): while held, the frames that
        fall due are kept in order, and on release they are sent at once,
        back to back, before the stream goes on (a camera catching up after
        a stall of its own)."""
        self._held = bool(on)

    def refuse(self, on=True):
        """Closes (or reopens) the listening socket: connects are refused meanwhile."""
        with self._lock:
            self._refusing = bool(on)
            if on:
                self._close_listener()
            elif self._listener is None:
                self._open_listener()

    def corrupt(self, count=1, where="pack"):
        """The next count frames sent get a wrong packet CRC ("pack") or head CRC ("head")."""
        with self._lock:
            self._corrupt = count
            self._corrupt_where = where

    def restart(self, down_for=1.0):
        """Like a camera reboot: every connection closed, nothing listening for
        down_for seconds, then listening again."""
        self.refuse(True)
        self.drop()
        self._streaming = False
        time.sleep(down_for)
        self.refuse(False)

    # ----------------------------------------------------------- internals
    def _say(self, text):
        if self.log:
            self.log(text)

    def _spawn(self, fn, name, *args):
        t = threading.Thread(target=fn, args=args, name=name, daemon=True)
        self._threads.append(t)
        t.start()
        return t

    def _open_listener(self):
        s = socket_in_netns(self.netns, socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        self.port = s.getsockname()[1]  # the port chosen when 0 was asked for
        s.listen(8)
        s.settimeout(0.1)
        self._listener = s

    def _close_listener(self):
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)  # wakes a waiting accept
            except OSError:
                pass
            try:
                self._listener.close()
            finally:
                self._listener = None

    def _newest(self):
        with self._lock:
            live = [c for c in self._conns if c.alive]
            return live[-1] if live else None

    def _close_conn(self, conn):
        with self._lock:
            if not conn.alive:
                return
            conn.alive = False
            if conn in self._conns:
                self._conns.remove(conn)
        try:
            conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.sock.close()
        self.disconnected.add((conn.number, time.monotonic()))
        self._say("camsim: connection %d closed" % conn.number)

    def _accept_loop(self):
        while self._running:
            with self._lock:
                listener = self._listener
            if listener is None:
                time.sleep(0.02)
                continue
            try:
                sock, peer = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                time.sleep(0.02)  # closed by refuse(); reopened later
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._conn_count += 1
                conn = _Conn(sock, self._conn_count, peer)
                self._conns.append(conn)
            self.accepted.add((conn.number, peer, time.monotonic()))
            self._say("camsim: connection %d from %s:%d" % (conn.number, peer[0], peer[1]))
            self._spawn(self._read_loop, "camsim-conn%d" % conn.number, conn)

    def _read_loop(self, conn):
        parser = framing.LongParser()
        conn.sock.settimeout(0.05)
        while self._running and conn.alive:
            if self._stalled:
                time.sleep(0.01)
                continue
            try:
                data = conn.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            while self._stalled and self._running and conn.alive:
                time.sleep(0.01)  # taken while stalling: held until resumed
            for f in parser.feed(data):
                r = Received.of(f, conn.number)
                self.received.add(r)
                self._say("camsim: recv " + str(r))
                self._handle(conn, r)
            if parser.errors:
                self.rx_errors.extend(parser.errors)
                parser.errors.clear()
        self._close_conn(conn)

    def _handle(self, conn, r):
        if r.cmd == 0x90 and not r.is_ack:
            self.stream_requests.add(r)
            if r.data[:1] == b"\x01":
                self._streaming = True
            elif r.data[:1] == b"\x00":
                self._streaming = False
            return
        if not r.need_ack:
            return
        answer = self._answer_for(r)
        if answer is not None:
            try:
                self._send_frame(conn, r.cmd, answer, False, True)
            except OSError:
                pass

    def _answer_for(self, r):
        if r.cmd in self.answers:
            a = self.answers[r.cmd]
            return a(r) if callable(a) else a
        if r.cmd == 0x80:
            return self.record_status
        if r.cmd == 0x83:
            with self._lock:
                return struct.pack("<BBHH", self.valid, self.codec, self.width, self.height)
        if r.cmd == 0x94:
            return struct.pack("<I", self.version)
        return None

    def _send_frame(self, conn, cmd, data, need_ack=False, is_ack=False, seq=None):
        with self._lock:
            if seq is None:
                self._seq = (self._seq + 1) & 0xFFFF
                seq = self._seq
            corrupt = None
            if self._corrupt > 0:
                self._corrupt -= 1
                corrupt = self._corrupt_where
        raw = bytearray(framing.build_long(cmd, data, seq=seq, need_ack=need_ack, is_ack=is_ack))
        if corrupt == "head":
            raw[12] ^= 0xFF
        elif corrupt is not None:
            raw[-1] ^= 0xFF
        with conn.send_lock:
            conn.sock.sendall(bytes(raw))
        return seq

    def _payload(self, n):
        if self.stream_source is not None:
            return bytes(self.stream_source(n))
        text = b"FRAME%08d" % n
        return text + b"." * max(0, self.payload_size - len(text))

    def _stream_loop(self):
        n = 0
        backlog = 0  # frames held back, sent at once on release
        due = time.monotonic()
        while self._running:
            if self.steady:
                due += self.stream_interval
                now = time.monotonic()
                if due < now - self.stream_interval:
                    due = now
                time.sleep(max(0.0, due - now))
            else:
                time.sleep(self.stream_interval)
            if not self._streaming or self._stalled:
                continue
            if self._held:
                backlog += 1
                continue
            conn = self._newest()
            if conn is None:
                continue
            for _ in range(backlog + 1):
                n += 1
                sub = struct.pack("<IH", n, 0)
                try:
                    self._send_frame(conn, 0x90, sub + self._payload(n))
                    self.sent_stream += 1
                except OSError:
                    pass
            backlog = 0


def _command(sim, line):
    words = line.split()
    if not words:
        return True
    w = words[0]
    try:
        if w == "quit":
            return False
        if w == "codec":
            sim.set_encode(codec=int(words[1], 0))
        elif w == "size":
            width, height = words[1].lower().split("x")
            sim.set_encode(width=int(width), height=int(height))
        elif w == "stream":
            sim.set_streaming(words[1] == "on")
        elif w == "drop":
            sim.drop()
        elif w == "stall":
            sim.stall(words[1] == "on")
        elif w == "hold":
            sim.hold(words[1] == "on")
        elif w == "refuse":
            sim.refuse(words[1] == "on")
        elif w == "corrupt":
            sim.corrupt(int(words[1]) if len(words) > 1 else 1)
        elif w == "send":
            cmd, data, ack = parse_send_item(":".join(words[1:]))
            sim.send(cmd, data, need_ack=ack)
        elif w == "restart":
            sim.restart(float(words[1]) if len(words) > 1 else 1.0)
        else:
            print("camsim: unknown command %r" % w, flush=True)
    except (IndexError, ValueError, ConnectionError, OSError) as e:
        print("camsim: %s: %s" % (w, e), flush=True)
    return True


def main(argv=None):
    ap = argparse.ArgumentParser(description="Camera simulator (long protocol server).")
    ap.add_argument("--host", default=CAMERA_HOST)
    ap.add_argument("--port", type=int, default=CAMERA_PORT)
    ap.add_argument("--netns", default="auto",
                    help="network namespace file to listen in (default: $DEVROOT_CAMERA_NETNS; '' for this one)")
    ap.add_argument("--codec", type=lambda s: int(s, 0), default=1, help="0x83 codec byte: 1 H.264, 2 H.265")
    ap.add_argument("--size", default="1280x720", help="0x83 picture size WxH")
    ap.add_argument("--version", type=lambda s: int(s, 0), default=0x01020304, help="0x94 camera version")
    ap.add_argument("--interval", type=float, default=0.04, help="seconds between 0x90 frames")
    ap.add_argument("--payload", type=int, default=32, help="bytes of each numbered payload")
    ap.add_argument("--quiet", action="store_true", help="do not print received frames")
    args = ap.parse_args(argv)
    width, height = (int(x) for x in args.size.lower().split("x"))
    netns = args.netns if args.netns != "" else None
    log = None if args.quiet else (lambda s: print(s, flush=True))
    sim = CameraSim(args.host, args.port, netns=netns, codec=args.codec, width=width, height=height,
                    version=args.version, stream_interval=args.interval, payload_size=args.payload, log=log)
    sim.start()
    print("camsim: listening on %s:%d" % (args.host, args.port), flush=True)
    try:
        for line in sys.stdin:
            if not _command(sim, line):
                break
        else:
            while True:  # standard input closed: run until interrupted
                time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
