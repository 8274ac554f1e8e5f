#!/usr/bin/python3
"""Link clients of the module, for tests and for use by hand.

    SdkClient     TCP 37256, long protocol: sends the keep-alive 0x80 every
                  `keepalive` seconds and answers the module's time (0x91)
                  and locale (0xF0) requests.
    ExClient      TCP 37260, small protocol: sends the heartbeat 0x00 every
                  `heartbeat` seconds.
    UdpClient     UDP 37260, small protocol.
    SerialClient  the serial port, small protocol, through the device
                  sandbox's relay socket ($DEVROOT_SERIAL_SOCK).

Every client records what it receives (`received`, a Recorder of Received)
and numbers its own frames from 1. Python API and command line: see
docs/peers.md, or clients.py --help.

    upload_package  installs a plate package through cmd 0xF1 on an
                    SdkClient as a ground station would: negotiate, send the
                    pieces, stop, wait for the worker's answers
                    (clients.py upload --help).
"""

import argparse
import datetime
import hashlib
import os
import socket
import struct
import sys
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _HERE)

from peer import Received, Recorder, framing, match, parse_send_item, socket_in_netns  # noqa: E402,F401

MODULE_HOST = "192.168.144.60"
SDK_PORT = 37256
EX_PORT = 37260


class _Client:
    """Common part: a socket, a reader thread with a stream parser, a
    sequence counter and the record of received frames."""

    long = False  # long protocol (True) or small

    def __init__(self, log=None):
        self.received = Recorder()
        self.log = log
        self.sock = None
        self.closed = threading.Event()  # the other side ended the connection
        self._seq = 0
        self._lock = threading.Lock()
        self._reader = None
        self._stop = threading.Event()
        self.rx_errors = []
        self.conn_number = 1

    def _say(self, text):
        if self.log:
            self.log(text)

    def _next_seq(self):
        with self._lock:
            self._seq = (self._seq + 1) & 0xFFFF
            return self._seq

    def build(self, cmd, data=b"", need_ack=False, is_ack=False, seq=None):
        seq = self._next_seq() if seq is None else seq
        b = framing.build_long if self.long else framing.build_small
        return b(cmd, data, seq=seq, need_ack=need_ack, is_ack=is_ack), seq

    def send(self, cmd, data=b"", need_ack=False, is_ack=False, seq=None):
        """Sends one frame; returns its sequence number."""
        raw, seq = self.build(cmd, data, need_ack, is_ack, seq)
        self.send_raw(raw)
        return seq

    def send_raw(self, data):
        with self._lock:
            self._write(bytes(data))

    def request(self, cmd, data=b"", timeout=3.0, need_ack=True):
        """Sends cmd and waits for the next frame with the same command."""
        mark = self.received.mark()
        self.send(cmd, data, need_ack=need_ack)
        return self.received.wait(match(cmd=cmd), timeout=timeout, since=mark)

    def wait_frame(self, cmd=None, timeout=5.0, since=0, is_ack=None):
        return self.received.wait(match(cmd, is_ack), timeout=timeout, since=since)

    def frames(self, cmd=None, since=0):
        return [r for r in self.received.items(since) if cmd is None or r.cmd == cmd]

    def _read(self):
        """Bytes received (b"" at the end of a stream); UDP overrides."""
        return self.sock.recv(65536)

    def _write(self, data):
        self.sock.sendall(data)

    def _start_reader(self):
        self._reader = threading.Thread(target=self._read_loop, name=type(self).__name__, daemon=True)
        self._reader.start()

    def _on_frame(self, r):
        """Hook for automatic answers."""

    def _read_loop(self):
        parser = framing.LongParser() if self.long else framing.SmallParser()
        while not self._stop.is_set():
            try:
                data = self._read()
            except socket.timeout:
                continue
            except OSError:
                break
            if data is None:
                continue
            if not data and self._stream:
                break
            for f in parser.feed(data):
                r = Received.of(f, self.conn_number)
                self.received.add(r)
                self._say("recv " + str(r))
                try:
                    self._on_frame(r)
                except OSError:
                    # An automatic answer racing close(): the connection is
                    # gone, which is what close() asked for.
                    if self._stop.is_set():
                        break
                    raise
            if parser.errors:
                self.rx_errors.extend(parser.errors)
                parser.errors.clear()
        self.closed.set()

    def wait_closed(self, timeout=5.0):
        """Waits until the other side has ended the connection."""
        if not self.closed.wait(timeout):
            raise TimeoutError("connection still open after %.1f s" % timeout)

    def close(self):
        self._stop.set()
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        if self._reader is not None and self._reader is not threading.current_thread():
            self._reader.join(timeout=2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _StreamClient(_Client):
    _stream = True

    def __init__(self, host, port, netns=None, connect_timeout=5.0, log=None):
        super().__init__(log)
        self._periodic = None
        self.host = host
        self.port = port
        self.sock = socket_in_netns(netns, socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(connect_timeout)
        self.sock.connect((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(0.1)
        self._start_reader()

    def _set_periodic(self, period, fn):
        """Calls fn every period seconds from now on (None: no longer)."""
        if self._periodic is not None:
            self._periodic.stop()
            self._periodic = None
        if period:
            self._periodic = _Periodic(period, fn)

    def close(self):
        self._set_periodic(None, None)
        super().close()

    def abort(self):
        """Ends the connection with a reset instead of an orderly close."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()


class _Periodic:
    """Calls fn every period seconds on its own thread until stopped."""

    def __init__(self, period, fn):
        self.period = period
        self._fn = fn
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.wait(self.period):
            try:
                self._fn()
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._t.join(timeout=2)


class SdkClient(_StreamClient):
    """TCP 37256. keepalive: seconds between 0x80 frames (None: none); the
    first one goes out at once when send_keepalive_now is true. time_answer:
    a datetime for the 0x91 answers (None: now, UTC). locale: (region,
    language) for the 0xF0 answers. answer_requests=False leaves the
    module's requests unanswered."""

    long = True

    def __init__(self, host=MODULE_HOST, port=SDK_PORT, keepalive=5.0, send_keepalive_now=False,
                 answer_requests=True, time_answer=None, locale=("CN", "zh"), netns=None, log=None):
        self.answer_requests = answer_requests
        self.time_answer = time_answer
        self.locale = locale
        super().__init__(host, port, netns=netns, log=log)
        if send_keepalive_now:
            self.send_keepalive()
        self.set_keepalive(keepalive)

    def send_keepalive(self):
        return self.send(0x80, b"\x01", need_ack=True)

    def set_keepalive(self, period):
        """Starts, changes or (None) stops the periodic keep-alive."""
        self._set_periodic(period, self.send_keepalive)

    def time_bytes(self):
        t = self.time_answer or datetime.datetime.now(datetime.timezone.utc)
        return struct.pack("<HBBBBB", t.year, t.month, t.day, t.hour, t.minute, t.second)

    def locale_bytes(self):
        region, language = self.locale
        return b"\x00" + region.encode()[:2].ljust(2, b"\x00") + language.encode()[:3].ljust(3, b"\x00")

    def _on_frame(self, r):
        if not self.answer_requests or r.is_ack:
            return
        if r.cmd == 0x91:
            self.send(0x91, self.time_bytes(), is_ack=True)
        elif r.cmd == 0xF0:
            self.send(0xF0, self.locale_bytes(), is_ack=True)


class ExClient(_StreamClient):
    """TCP 37260. heartbeat: seconds between 0x00 frames (None: none)."""

    def __init__(self, host=MODULE_HOST, port=EX_PORT, heartbeat=3.0, netns=None, log=None):
        super().__init__(host, port, netns=netns, log=log)
        self.set_heartbeat(heartbeat)

    def send_heartbeat(self):
        return self.send(0x00)

    def set_heartbeat(self, period):
        """Starts, changes or (None) stops the periodic heartbeat."""
        self._set_periodic(period, self.send_heartbeat)


class UdpClient(_Client):
    """UDP 37260. bind: (address, port) of this client, default any port.
    Every datagram received is recorded with its sender in `senders`."""

    _stream = False

    def __init__(self, host=MODULE_HOST, port=EX_PORT, bind=None, netns=None, log=None):
        super().__init__(log)
        self.host = host
        self.port = port
        self.sock = socket_in_netns(netns, socket.AF_INET, socket.SOCK_DGRAM)
        if bind is not None:
            self.sock.bind(bind)
        self.sock.settimeout(0.1)
        self.datagrams = Recorder()  # (bytes, sender) of every datagram
        self._start_reader()

    @property
    def address(self):
        return self.sock.getsockname()

    def _read(self):
        data, sender = self.sock.recvfrom(65536)
        self.datagrams.add((data, sender))
        return data

    def _write(self, data):
        self.sock.sendto(data, (self.host, self.port))


class SerialClient(_Client):
    """The serial port through the sandbox's relay (one client at a time)."""

    _stream = True

    def __init__(self, path=None, log=None):
        super().__init__(log)
        self.path = path or os.environ.get("DEVROOT_SERIAL_SOCK", "/run/devroot/serial.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)
        self.sock.settimeout(0.1)
        self._start_reader()


def lock_ended(frame):
    """A frame from TCP 37256 saying that the AI's lock on a target ended
    (0xAC {1}) or that a target selection found nothing (0xAA other than
    {1})."""
    return (frame.cmd == 0xAC and frame.data == b"\x01") or (frame.cmd == 0xAA and frame.data != b"\x01")


MODEL_MANAGE_CMD = 0xF1
LOAD_TYPES = {"online": 0, "built-in": 1, "card": 2, "card-install": 3}


class UploadError(Exception):
    """The module refused or did not answer a step of an upload."""


def _model_answer(client, op, task_id, since, timeout, at=1):
    """The next 0xF1 answer for operation op whose u16 at `at` is task_id."""
    def pred(r):
        return (r.cmd == MODEL_MANAGE_CMD and len(r.data) >= at + 2 and r.data[0] == op
                and struct.unpack_from("<H", r.data, at)[0] == task_id)
    try:
        return client.received.wait(pred, timeout=timeout, since=since)
    except TimeoutError as e:
        raise UploadError("no answer to operation %d of task %d: %s" % (op, task_id, e)) from None


def negotiation_body(task_type, load_type, version, name, password, md5, size):
    """The negotiation body: types, three zero-terminated texts, 32 MD5
    characters, u64 size."""
    body = bytes([task_type, load_type])
    for text in (version, name, password):
        body += text.encode() + b"\x00"
    return body + md5.encode().ljust(32, b"\x00")[:32] + struct.pack("<Q", size)


def negotiate_task(client, package=None, name=None, password="", load_type="online", task_type=0,
                   version="1.0", md5=None, client_task_id=1, timeout=5.0, log=None):
    """The first step of upload_package: negotiates the task for package
    (its bytes, or None for the load types that send nothing); returns (task
    id, sta). Raises UploadError when the module refuses it (task id 0) or
    does not answer."""
    say = log or (lambda _t: None)
    data = package or b""
    md5 = md5 if md5 is not None else (hashlib.md5(data).hexdigest() if package is not None else "")
    body = negotiation_body(task_type, LOAD_TYPES[load_type], version, name or "", password, md5, len(data))
    mark = client.received.mark()
    client.send(MODEL_MANAGE_CMD, bytes([0]) + struct.pack("<H", client_task_id) + body, need_ack=True)
    ans = _model_answer(client, 0, client_task_id, mark, timeout, at=3)
    task_id, sta = struct.unpack_from("<H", ans.data, 1)[0], ans.data[5]
    if task_id == 0:
        # Task id 0 is never a task: the module cannot serve it (its task
        # table is full, or the package is larger than it has room for).
        raise UploadError("negotiation refused, sta %d" % sta)
    say("task %d negotiated, sta %d" % (task_id, sta))
    return task_id, sta


def send_pieces(client, task_id, package, piece_size=4096, timeout=5.0, log=None):
    """The second step of upload_package: sends package in pieces of
    piece_size bytes, each awaiting its answer; a piece answered with an
    earlier serial is sent again from the one after it."""
    say = log or (lambda _t: None)
    pieces = (len(package) + piece_size - 1) // piece_size
    seq = 1
    while seq <= pieces:
        chunk = package[(seq - 1) * piece_size:seq * piece_size]
        mark = client.received.mark()
        client.send(MODEL_MANAGE_CMD, bytes([1]) + struct.pack("<HH", task_id, seq) + chunk, need_ack=True)
        ans = _model_answer(client, 1, task_id, mark, timeout)
        acked = struct.unpack_from("<H", ans.data, 3)[0]
        if acked > seq or acked < seq - 1:
            raise UploadError("piece %d answered with serial %d" % (seq, acked))
        seq = acked + 1
    say("task %d: %d pieces sent" % (task_id, pieces))


def finish_task(client, task_id, install_timeout=120.0, log=None):
    """The last step of upload_package: stops the task with "finish" and
    waits for the worker's statuses, up to and including the final one."""
    say = log or (lambda _t: None)
    mark = client.received.mark()
    client.send(MODEL_MANAGE_CMD, bytes([2]) + struct.pack("<H", task_id) + b"\x00", need_ack=True)
    statuses = []
    while not statuses or statuses[-1] == 0:
        ans = _model_answer(client, 2, task_id, mark, install_timeout)
        mark = client.received.items().index(ans) + 1
        statuses.append(ans.data[3])
        say("task %d: status %d" % (task_id, ans.data[3]))
    return statuses


def upload_package(client, package=None, name=None, password="", load_type="online", task_type=0,
                   version="1.0", piece_size=4096, md5=None, client_task_id=1, timeout=5.0,
                   install_timeout=120.0, log=None):
    """Installs a package through cmd 0xF1 on an SdkClient. package: the
    file's bytes for "online" (None for the other load types); name: the
    package file name (online) or the card file name under /mnt (card,
    card-install). Returns (task id, negotiation sta, the worker's statuses
    ending with the final one: 2 done, 1 MD5 mismatch, 3 package error, 4 no
    card file; 0 comes first when the module checked the MD5 on arrival).
    Pieces the module answers with an earlier serial are sent again from the
    one after it. The three steps are negotiate_task, send_pieces and
    finish_task."""
    data = package or b""
    pieces = (len(data) + piece_size - 1) // piece_size
    if pieces > 65535:
        raise UploadError("%d pieces: more than 65535, use larger pieces" % pieces)
    task_id, sta = negotiate_task(client, package, name, password, load_type, task_type, version, md5,
                                  client_task_id, timeout, log)
    if sta == 0:
        send_pieces(client, task_id, data, piece_size, timeout, log)
    return task_id, sta, finish_task(client, task_id, install_timeout, log)


def upload_main(argv):
    ap = argparse.ArgumentParser(prog="clients.py upload",
                                 description="Install a plate package through cmd 0xF1 on TCP 37256.")
    ap.add_argument("package", nargs="?", help="package file (load type online)")
    ap.add_argument("--password", default="", help="the archive's password (online)")
    ap.add_argument("--name", default=None, help="file name to announce (default: the package's own name); "
                    "for card load types the file under /mnt")
    ap.add_argument("--load-type", choices=sorted(LOAD_TYPES), default="online")
    ap.add_argument("--version", default="1.0")
    ap.add_argument("--piece", type=int, default=4096, help="bytes per piece")
    ap.add_argument("--host", default=MODULE_HOST)
    ap.add_argument("--port", type=int, default=SDK_PORT)
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds to wait for the installation")
    args = ap.parse_args(argv)
    log = lambda s: print(s, flush=True)  # noqa: E731
    package = None
    name = args.name
    if args.load_type == "online":
        if not args.package:
            ap.error("an online upload needs the package file")
        with open(args.package, "rb") as f:
            package = f.read()
        name = name or os.path.basename(args.package)
    elif args.load_type != "built-in" and not name:
        ap.error("--name is needed for the card load types")
    with SdkClient(args.host, args.port, keepalive=5.0, send_keepalive_now=True) as c:
        try:
            task_id, sta, statuses = upload_package(c, package, name, args.password, args.load_type,
                                                    version=args.version, piece_size=args.piece,
                                                    install_timeout=args.timeout, log=log)
        except UploadError as e:
            log("upload failed: %s" % e)
            return 2
    log("task %d done: statuses %s" % (task_id, " ".join(str(s) for s in statuses)))
    return 0 if statuses[-1] == 2 else 1


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "upload":
        return upload_main(argv[1:])
    ap = argparse.ArgumentParser(description="Link clients of the module; 'upload' installs a package "
                                 "(clients.py upload --help).")
    ap.add_argument("link", choices=["sdk", "ex", "udp", "serial"],
                    help="sdk: TCP 37256; ex: TCP 37260; udp: UDP 37260; serial: the serial relay")
    ap.add_argument("--host", default=MODULE_HOST)
    ap.add_argument("--port", type=int, default=None)
    ap.add_argument("--keepalive", type=float, default=5.0, help="sdk: seconds between 0x80 (0: none)")
    ap.add_argument("--heartbeat", type=float, default=3.0, help="ex: seconds between 0x00 (0: none)")
    ap.add_argument("--send", action="append", default=[], metavar="CMD[:HEX[:ack]]",
                    help="frame to send after connecting (repeatable), e.g. 01::ack or 0B:01:ack")
    ap.add_argument("--for", dest="duration", type=float, default=None,
                    help="seconds to stay (default: until Ctrl-C or the link closes)")
    args = ap.parse_args(argv)
    log = lambda s: print(s, flush=True)  # noqa: E731
    if args.link == "sdk":
        c = SdkClient(args.host, args.port or SDK_PORT, keepalive=args.keepalive or None, log=log)
    elif args.link == "ex":
        c = ExClient(args.host, args.port or EX_PORT, heartbeat=args.heartbeat or None, log=log)
    elif args.link == "udp":
        c = UdpClient(args.host, args.port or EX_PORT, log=log)
    else:
        c = SerialClient(log=log)
    try:
        for item in args.send:
            cmd, data, ack = parse_send_item(item)
            seq = c.send(cmd, data, need_ack=ack)
            log("sent cmd=0x%02X seq=%d data=%s" % (cmd, seq, framing.to_hex(data)))
        end = None if args.duration is None else time.monotonic() + args.duration
        while end is None or time.monotonic() < end:
            if c.closed.wait(0.2):
                log("closed by the module")
                break
    except KeyboardInterrupt:
        pass
    finally:
        c.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
