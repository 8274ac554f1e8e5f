"""The RTSP stream as real clients see it: the server and media of rtsp/ fed
with clips in place of the encoder (tests/rtsp/rtsp_clip_server), clients in
the camera's network namespace."""
import calendar
import os
import subprocess
import threading
import time

import pytest

from rtsp_fixtures import (FAKETIME, URL, ClipServer, ffmpeg_decode, ffprobe, in_parallel, make_clip, probe,
                           rtsp_probe)

CLIPS = "/tmp/clips"


@pytest.fixture(scope="module")
def clips():
    os.makedirs(CLIPS, exist_ok=True)
    return {
        ("264", 640): make_clip(f"{CLIPS}/a640.h264", "264", 640, 512),
        ("264", 1280): make_clip(f"{CLIPS}/a1280.h264", "264", 1280, 720),
        ("265", 640): make_clip(f"{CLIPS}/a640.h265", "265", 640, 512),
        ("265", 1920): make_clip(f"{CLIPS}/a1920.h265", "265", 1920, 1080, frames=31),
    }


@pytest.fixture
def server_for(clips):
    started = []

    def start(codec, width, **kw):
        s = ClipServer(codec, **kw)
        started.append(s)
        s.cmd(f"clip {clips[(codec, width)]}")
        return s

    yield start
    for s in started:
        s.close()


@pytest.mark.parametrize("codec,width,name,size", [
    ("264", 640, "h264", (640, 512)),
    ("264", 1280, "h264", (1280, 720)),
    ("265", 640, "hevc", (640, 512)),
    ("265", 1920, "hevc", (1920, 1080)),
])
def test_stream_shows_codec_size_and_time_base(server_for, codec, width, name, size):
    server_for(codec, width)
    s = ffprobe()
    assert s["codec_name"] == name
    assert (s["width"], s["height"]) == size
    assert s["time_base"] == "1/90000"


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_decodes_without_error(server_for, transport):
    server_for("264", 640)
    rc, err, frames = ffmpeg_decode(3, transport)
    assert rc == 0 and err == ""
    assert frames >= 75  # 3 s at 30 frames a second, less the start


def test_two_clients_at_once_share_one_source(server_for):
    # H.264: a client that joins the shared stream between two IDRs meets
    # frames whose references it never had, which the H.265 decoder reports.
    server = server_for("264", 640)
    a, b, pa, pb = in_parallel(lambda: ffmpeg_decode(3, "udp"), lambda: ffmpeg_decode(3, "tcp"),
                               lambda: probe(3), lambda: probe(3, tcp=True))
    for rc, err, frames in (a, b):
        assert rc == 0 and err == ""
        assert frames >= 60
    # One media: the same RTP source for both, and the stream opened once.
    assert pa["rtp"] and pb["rtp"]
    assert pa["rtp"][0]["ssrc"] == pb["rtp"][0]["ssrc"]
    opened = [e for e, _ in server.events if e == "stream opened"]
    assert len(opened) <= 2  # one media; a second only once the first was gone


def check_packets(rtp, lossy=False):
    """Sizes, payload type and the marker bit closing every access unit. Over
    UDP on a busy machine a client may miss a packet now and then; pairs
    across a gap are not compared."""
    assert len(rtp) > 100
    assert max(p["size"] for p in rtp) == 1000  # frames are cut into packets of at most 1,000 bytes
    assert all(p["pt"] == 96 for p in rtp)
    gaps = 0
    for p, nxt in zip(rtp, rtp[1:]):
        if (nxt["seq"] - p["seq"]) % 65536 != 1:
            gaps += 1
            continue
        assert p["marker"] == (p["ts"] != nxt["ts"]), p
    assert gaps <= (len(rtp) // 100 if lossy else 0), "lost or reordered packets"


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_packets_sizes_markers_and_sender_reports(server_for, tcp):
    server_for("264", 1280)
    out = probe(4, tcp=tcp)
    check_packets(out["rtp"], lossy=not tcp)
    assert out["sender_reports"], "no RTCP sender report in 4 s"
    if not tcp:
        # RTP from UDP port 6970 upward.
        server_ports = out["transport"].split("server_port=")[1].split(";")[0]
        rtp_port, rtcp_port = (int(p) for p in server_ports.split("-"))
        assert rtp_port >= 6970 and rtcp_port == rtp_port + 1


def test_packets_on_the_wire(server_for, tmp_path):
    """tshark on eth0: RTP datagrams of at most 1,000 bytes, never an IP
    fragment, and RTCP sender reports."""
    server_for("265", 1920)
    pcap = tmp_path / "rtp.pcap"
    cap = subprocess.Popen(["tshark", "-q", "-i", "eth0", "-f", "udp and src host 192.168.144.60", "-w", str(pcap)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        line = ""
        while "Capturing on" not in line and time.monotonic() < deadline:
            line = cap.stderr.readline()
        assert "Capturing on" in line
        out = probe(4)
    finally:
        time.sleep(0.5)
        cap.terminate()
        cap.wait(timeout=10)
    ports = out["transport"].split("server_port=")[1].split(";")[0].split("-")
    r = subprocess.run(["tshark", "-r", str(pcap), "-d", f"udp.port=={ports[0]},rtp", "-d",
                        f"udp.port=={ports[1]},rtcp", "-T", "fields", "-E", "separator=,", "-e", "udp.srcport", "-e",
                        "udp.length", "-e", "ip.flags.mf", "-e", "ip.frag_offset", "-e", "rtcp.pt"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    rows = [line.split(",") for line in r.stdout.splitlines() if line]
    rtp = [row for row in rows if row[0] == ports[0]]
    rtcp = [row for row in rows if row[0] == ports[1]]
    assert len(rtp) > 100
    assert max(int(row[1]) - 8 for row in rtp) == 1000  # UDP length less its 8-byte header
    assert all(row[2] in ("0", "False", "") and row[3] in ("0", "") for row in rows), "IP fragments on eth0"
    assert any("200" in row[4] for row in rtcp), "no sender report on eth0"


def test_stream_starts_with_the_parameter_sets(server_for, clips):
    """Frames before the first access unit with parameter sets are never
    sent: the first packet a new media sends is the SPS, and a decoder meets
    no frame it cannot decode."""
    server = server_for("264", 640)
    server.cmd(f"clip {clips[('264', 640)]} 5")  # from a P frame: 25 frames before the next IDR
    out = probe(2, tcp=True)
    assert out["rtp"][0]["nal"] == 7
    rc, err, frames = ffmpeg_decode(2, "tcp")
    assert rc == 0 and err == ""


def test_size_change_reaches_later_clients(server_for, clips):
    server = server_for("264", 640)
    holder = threading.Thread(target=lambda: ffmpeg_decode(8, "tcp"))
    holder.start()  # keeps the shared media playing across the change
    try:
        time.sleep(1.5)
        s = ffprobe()
        assert (s["width"], s["height"]) == (640, 512)
        sdp_before = rtsp_probe.describe(URL)[1]
        server.cmd(f"clip {clips[('264', 1280)]}")
        time.sleep(1.0)
        s = ffprobe()
        assert (s["width"], s["height"]) == (1280, 720)
        sdp_after = rtsp_probe.describe(URL)[1]
        sprop = [[ln for ln in sdp.splitlines() if "sprop-parameter-sets" in ln] for sdp in (sdp_before, sdp_after)]
        assert sprop[0] and sprop[1] and sprop[0] != sprop[1]
    finally:
        holder.join()


def test_every_new_media_streams(server_for):
    """Media after media (each client alone, after a DESCRIBE that prepared
    it): every one of them streams. A reader that waited for the appsrc to
    ask for data could miss its only request and leave a client with none."""
    server_for("265", 1920)
    for i in range(6):
        assert rtsp_probe.describe(URL)[0] == 200
        out = probe(1, tcp=True)
        assert sum(p["marker"] for p in out["rtp"]) >= 10, f"round {i}"


def test_frames_longer_than_the_read_buffer_stay_whole(server_for):
    """With a read buffer far smaller than a frame, each frame still leaves
    as one access unit: one time stamp and one marker bit per frame."""
    server_for("264", 1280, buffer=4096)
    out = probe(3, tcp=True)
    rtp = out["rtp"]
    check_packets(rtp)
    last_marker = max(i for i, p in enumerate(rtp) if p["marker"])
    complete = rtp[: last_marker + 1]  # the capture may end inside a frame
    markers = sum(p["marker"] for p in complete)
    stamps = len({p["ts"] for p in complete})
    assert stamps == markers
    # One access unit per frame at 30 a second; a loaded machine may deliver
    # a backlog in the window, but a tail sent as a unit of its own would
    # double the count.
    assert 70 <= markers < 150
    rc, err, frames = ffmpeg_decode(2, "tcp")
    assert rc == 0 and err == ""
    assert frames >= 45


def test_describe_is_answered_within_the_bound_when_no_frame_comes(server_for):
    server = server_for("264", 640)
    server.cmd("idle")
    results = {}

    def describe():
        results["describe"] = rtsp_probe.describe(URL, timeout=30)

    t = threading.Thread(target=describe)
    t.start()
    time.sleep(1)
    # The server answers others meanwhile.
    start = time.monotonic()
    c = rtsp_probe.RtspConnection(URL, timeout=5)
    assert c.request("OPTIONS").status == 200
    c.close()
    assert time.monotonic() - start < 1.0
    t.join(timeout=15)
    status, _, took = results["describe"]
    assert status == 503
    assert 4.5 <= took <= 7.5

    # Frames again: served.
    server.cmd(f"clip {CLIPS}/a640.h264")
    assert rtsp_probe.describe(URL, timeout=10)[0] == 200


def test_stop_returns_while_a_describe_waits(server_for):
    server = server_for("264", 640)
    server.cmd("idle")
    results = {}

    def describe():
        try:
            results["status"] = rtsp_probe.describe(URL, timeout=30)[0]
        except (rtsp_probe.RtspError, OSError) as e:
            results["status"] = str(e)
        results["ended"] = time.monotonic()

    t = threading.Thread(target=describe)
    t.start()
    time.sleep(1)
    start = time.monotonic()
    took_ms = server.quit()
    assert took_ms < 2000
    t.join(timeout=10)
    assert not t.is_alive()
    assert results["ended"] - start < 3.0  # the client is let go, not left waiting


def test_wall_clock_jump_leaves_the_stream_and_sender_reports_alone(clips, tmp_path):
    """A process whose wall clock jumps a day back mid-stream (libfaketime,
    monotonic clock untouched): RTP time stamps keep pace with the packets,
    and every RTCP sender report's NTP time is the monotonic time."""
    offset = tmp_path / "faketime"
    offset.write_text("+0\n")
    # (A sanitizer build's runtime would want to come first.)
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = dict(os.environ, LD_PRELOAD=FAKETIME, FAKETIME_DONT_FAKE_MONOTONIC="1",
               ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0",
               FAKETIME_TIMESTAMP_FILE=str(offset), FAKETIME_CACHE_DURATION="1")
    server = ClipServer("264", env=env)
    try:
        server.cmd(f"clip {clips[('264', 640)]}")

        def jump():
            time.sleep(3)
            offset.write_text("-1d\n")

        out, decoded, _ = in_parallel(lambda: probe(12, tcp=True), lambda: ffmpeg_decode(10, "tcp"), jump)
        # The jump took effect in the server: its Date header is a day back.
        c = rtsp_probe.RtspConnection(URL)
        date = c.request("OPTIONS").header("date")
        c.close()
        server_wall = calendar.timegm(time.strptime(date, "%a, %d %b %Y %H:%M:%S GMT"))
        assert abs(server_wall - (time.time() - 86400)) < 60
    finally:
        server.close()
    rc, err, frames = decoded
    assert rc == 0 and err == ""
    assert frames >= 250
    rtp = out["rtp"]
    check_packets(rtp)
    gaps = [b["arrival"] - a["arrival"] for a, b in zip(rtp, rtp[1:])]
    assert max(gaps) < 0.3
    t0, a0 = rtp[0]["ts"], rtp[0]["arrival"]
    for p in rtp:
        assert abs(((p["ts"] - t0) % 2**32) / 90000 - (p["arrival"] - a0)) < 0.3
    reports = out["sender_reports"]
    assert len(reports) >= 2 and reports[-1]["arrival"] > rtp[0]["arrival"] + 3.5
    for sr in reports:
        assert abs(sr["ntp"] - sr["arrival"]) < 0.5, sr
