"""The RTSP stream as real clients see it: the server and media of rtsp/ fed
with clips in place of the encoder (tests/rtsp/rtsp_clip_server), clients in
the camera's network namespace."""
import calendar
import os
import subprocess
import threading
import time

import pytest

from rtsp_fixtures import (CAMERA_NS, FAKETIME, REFUSED_RETRY_S, URL, ClipServer, ffmpeg_decode, ffprobe, in_parallel,
                           late_join_or_loss_errors_only, make_clip, probe, rtsp_probe)

CLIPS = "/tmp/clips"
SESSION_TIMEOUT_S = 65  # the server's session time-out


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

    def start(codec, width, ready=True, **kw):
        s = ClipServer(codec, **kw)
        started.append(s)
        s.cmd(f"clip {clips[(codec, width)]}")
        # Streaming once a DESCRIBE is answered (each waits up to 5 s for the
        # first frame; a slow machine may need a few).
        deadline = time.monotonic() + 60
        while ready and rtsp_probe.describe(URL, timeout=30)[0] != 200:
            assert time.monotonic() < deadline, "the stream never came up"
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
    rc, err, frames = ffmpeg_decode(transport=transport, frames=75)
    assert rc == 0 and err == ""
    assert frames == 75


def test_two_clients_at_once_share_one_source(server_for):
    # A client that joins the shared stream between two IDRs meets frames
    # whose references it never had, and the decoder says so. The UDP client
    # on a busy machine may lose packets, and is told so as well.
    server = server_for("264", 640)
    before = len(server.events)
    a, b, pa, pb = in_parallel(lambda: ffmpeg_decode(transport="udp", frames=60),
                               lambda: ffmpeg_decode(transport="tcp", frames=60),
                               lambda: probe(30, markers=30), lambda: probe(30, tcp=True, markers=30))
    for rc, err, frames in (a, b):
        assert rc == 0 and late_join_or_loss_errors_only(err), err
        assert frames == 60
    # One media: the same RTP source for both, and the stream opened once.
    assert pa["rtp"] and pb["rtp"]
    assert pa["rtp"][0]["ssrc"] == pb["rtp"][0]["ssrc"]
    opened = [e for e, _ in server.events[before:] if e == "stream opened"]
    assert len(opened) <= 2  # one media; a second only once the first was gone


@pytest.mark.parametrize("tail", ["/", "?x=1"], ids=["slash", "query"])
def test_two_spellings_of_the_address_share_one_media(server_for, tail):
    """Players add tails to the address (a trailing slash, a query): a
    viewer of another spelling watches the one shared media beside a viewer
    of the exact address. Two media would each read the one source and take
    turns at its frames: each viewer would get every other frame, from an
    RTP source of its own."""
    server = server_for("264", 640, stamped=True)  # frames keep their 1/30 s spacing
    opened = server.opened()
    playing = threading.Event()

    def other(fn):
        assert playing.wait(60), "the first viewer never got a picture"
        return fn()

    # The exact address decodes first; the other spelling joins once it
    # plays, and the two probes watch side by side meanwhile.
    exact, joined, pe, po = in_parallel(
        lambda: ffmpeg_decode(transport="tcp", frames=150, playing=playing),
        lambda: other(lambda: ffmpeg_decode(transport="tcp", url=URL + tail, frames=60)),
        lambda: other(lambda: probe(30, tcp=True, markers=90)),
        lambda: other(lambda: probe(30, tcp=True, url=URL + tail, markers=90)))
    rc, err, frames = exact
    assert rc == 0 and err == "" and frames == 150
    rc, err, frames = joined
    assert rc == 0 and late_join_or_loss_errors_only(err), err
    assert frames == 60
    assert pe["rtp"][0]["ssrc"] == po["rtp"][0]["ssrc"], "two media"
    assert server.opened() - opened == 1, server.events
    # Every frame to each: the units both received while they watched side
    # by side are the same (two media taking turns at the source would give
    # each viewer other frames, about every other one, and stamps of their
    # own). How many frames that is depends on the machine's pace, so what
    # counts is the share: nearly all the frames the slower viewer got while
    # both watched reached the other one too.
    stamps = [[p["ts"] for p in out["rtp"] if p["marker"]] for out in (pe, po)]
    lo, hi = max(min(ts) for ts in stamps), min(max(ts) for ts in stamps)
    overlap = min(len({t for t in ts if lo <= t <= hi}) for ts in stamps)
    common = sorted(set(stamps[0]) & set(stamps[1]))
    assert overlap >= 10, "the viewers hardly watched side by side"
    assert len(common) >= 0.9 * overlap, f"{len(common)} of {overlap} frames reached both viewers"
    first, last = common[0], common[-1]
    within = [sorted({t for t in ts if first <= t <= last}) for ts in stamps]
    assert within[0] == within[1], "the viewers got different frames"


def check_packets(rtp, lossy=False):
    """Sizes, payload type and the marker bit closing every access unit: the
    last packet before a new time stamp carries it, and no fragment of a NAL
    unit follows it. (Frames the server takes from the encoder in one burst,
    on a busy machine, may share a time stamp: a marker then stands between
    two units of one stamp.) Over UDP on a busy machine a client may miss a
    packet now and then; pairs across a gap are not compared."""
    assert len(rtp) > 100
    assert max(p["size"] for p in rtp) == 1000  # frames are cut into packets of at most 1,000 bytes
    assert all(p["pt"] == 96 for p in rtp)
    gaps = 0
    for p, nxt in zip(rtp, rtp[1:]):
        if (nxt["seq"] - p["seq"]) % 65536 != 1:
            gaps += 1
            continue
        if p["ts"] != nxt["ts"]:
            assert p["marker"], p
        if p["marker"]:
            assert nxt["start"], (p, nxt)
    assert gaps <= (len(rtp) // 100 if lossy else 0), "lost or reordered packets"


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_packets_sizes_markers_and_sender_reports(server_for, tcp):
    server_for("264", 1280)
    out = probe(30, tcp=tcp, markers=90, reports=1)
    check_packets(out["rtp"], lossy=not tcp)
    assert out["sender_reports"], "no RTCP sender report"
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
        # Two reports: the first has long been written to the capture file.
        out = probe(30, markers=60, reports=2)
    finally:
        cap.terminate()  # tshark writes what it captured before it ends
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
    out = probe(30, tcp=True, markers=10)
    assert out["rtp"][0]["nal"] == 7
    rc, err, frames = ffmpeg_decode(transport="tcp", frames=30)
    assert rc == 0 and err == ""


def served_sdp():
    """The SDP of a DESCRIBE answered 200: a media that meets no key frame
    within its 5 s bound is refused (503), and the next DESCRIBE prepares
    another (within the clients' bound for refusals)."""
    deadline = time.monotonic() + REFUSED_RETRY_S
    while True:
        status, sdp, _ = rtsp_probe.describe(URL, timeout=30)
        if status == 200:
            return sdp
        assert time.monotonic() < deadline, f"DESCRIBE answered {status} for {REFUSED_RETRY_S} s"


def test_size_change_reaches_later_clients(server_for, clips):
    server = server_for("264", 640)
    stop = threading.Event()

    def hold():
        # Keeps the shared media playing across the change.
        while not stop.is_set():
            probe(2, tcp=True)

    opened = server.opened()
    holder = threading.Thread(target=hold)
    holder.start()
    try:
        server.wait_event("stream opened", opened + 1)
        s = ffprobe()
        assert (s["width"], s["height"]) == (640, 512)
        sdp_before = served_sdp()
        server.cmd(f"clip {clips[('264', 1280)]}")
        # The new size shows from the next key frame on.
        deadline = time.monotonic() + 60
        while True:
            s = ffprobe()
            if (s["width"], s["height"]) != (640, 512) or time.monotonic() > deadline:
                break
        assert (s["width"], s["height"]) == (1280, 720)
        sdp_after = served_sdp()
        sprop = [[ln for ln in sdp.splitlines() if "sprop-parameter-sets" in ln] for sdp in (sdp_before, sdp_after)]
        assert sprop[0] and sprop[1] and sprop[0] != sprop[1]
    finally:
        stop.set()
        holder.join()


def test_frames_read_in_a_burst_keep_their_own_time_stamps(server_for):
    """A reader held up now and then (a busy machine) takes the frames that
    waited in one burst: each keeps the time stamp its reader gave it, 1/30 s
    apart, so that a viewer plays them at their pace, not all at once."""
    server = server_for("264", 640, stamped=True)
    server.cmd("bursts 500")  # held for half a second, then what waited at once
    held = server.count("held")
    out = probe(30, tcp=True, markers=90)
    # The server's reader was held while the probe played (a client that
    # falls behind reads the held frames from its socket's backlog, so its
    # arrivals need not show the holds).
    assert server.count("held") - held >= 2, "the reader was never held up"
    units = [p for p in out["rtp"] if p["marker"]]
    pairs = list(zip(units, units[1:]))
    steps = sorted(((b["ts"] - a["ts"]) % 2**32) for a, b in pairs)
    # 3,000 ticks of 90 kHz a frame; a reader far behind may skip frames
    # (longer steps), but no two frames share or squeeze a time.
    assert steps[0] >= 2900, steps[:20]
    assert 2900 <= steps[len(steps) // 2] <= 3100, steps


def test_a_backlog_made_slowly_leaves_at_the_stream_rate(server_for):
    """Frames that waited in the encoder, made at a slower pace than the
    stream's (drawn pictures on a loaded machine, nobody reading), leave at
    the stream's frame rate: a viewer catches up with the live picture
    instead of watching the backlog at the pace it was made. Frames made
    after it keep their own spacing."""
    # No media before the probe's: nothing reads the frames while they wait.
    server = server_for("264", 640, ready=False, stamped=True)
    server.cmd("backlog 200")  # 30 frames 200 ms apart wait, then one every 200 ms
    out = probe(30, tcp=True, markers=50)
    units = [p for p in out["rtp"] if p["marker"]]
    steps = [(b["ts"] - a["ts"]) % 2**32 for a, b in zip(units, units[1:])]
    assert len(steps) >= 49, steps
    # 3,000 ticks of 90 kHz is 1/30 s; the frames' own spacing is 18,000.
    backlog = sorted(steps[:20])
    assert 2900 <= backlog[len(backlog) // 2] <= 3100, steps
    assert backlog[0] >= 2900, steps
    # Caught up after about 36 frames (the frames made meanwhile join the
    # backlog); the last ones come as they are made.
    live = sorted(steps[-5:])
    assert 17000 <= live[len(live) // 2] <= 19000, steps


def test_every_new_media_streams(server_for):
    """Media after media (each client alone, after a DESCRIBE that prepared
    it): every one of them streams. A reader that waited for the appsrc to
    ask for data could miss its only request and leave a client with none."""
    server_for("265", 1920)
    for i in range(6):
        # A media that meets no key frame within 5 s is refused (503), as
        # on a busy machine; the next DESCRIBE prepares another.
        deadline = time.monotonic() + 60
        while rtsp_probe.describe(URL, timeout=30)[0] != 200:
            assert time.monotonic() < deadline, f"round {i}: never prepared"
        out = probe(30, tcp=True, markers=10)
        assert sum(p["marker"] for p in out["rtp"]) >= 10, f"round {i}"


def test_a_viewer_right_after_the_last_one_left_gets_the_stream(server_for):
    """A viewer over TCP plays and is killed, and a DESCRIBE follows at once,
    round after round. The closing connection has the shared media
    unprepared; a DESCRIBE arriving meanwhile was handed that media, which
    can no longer be prepared, and was answered 503. Every one is 200."""
    server_for("264", 640)
    for i in range(12):
        viewer = subprocess.Popen(
            CAMERA_NS + ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", URL, "-c", "copy",
                         "-f", "framecrc", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        timer = threading.Timer(60, viewer.kill)
        timer.start()
        try:
            got = any(not line.startswith(b"#") for line in viewer.stdout)  # stops at the first packet
        finally:
            timer.cancel()
            viewer.kill()
            viewer.wait()
        assert got, f"round {i}: the viewer got no stream"
        assert rtsp_probe.describe(URL, timeout=30)[0] == 200, f"round {i}"


def test_frames_longer_than_the_read_buffer_stay_whole(server_for):
    """With a read buffer far smaller than a frame, each frame still leaves
    as one access unit: one time stamp and one marker bit per frame."""
    server_for("264", 1280, buffer=4096)
    out = probe(30, tcp=True, markers=90)
    rtp = out["rtp"]
    # A tail sent as a unit of its own would end in a marker bit with the
    # rest of its NAL unit after it, and the frames would not decode.
    check_packets(rtp)
    assert sum(p["marker"] for p in rtp) >= 90
    rc, err, frames = ffmpeg_decode(transport="tcp", frames=45)
    assert rc == 0 and err == ""
    assert frames == 45


def test_describe_is_answered_within_the_bound_when_no_frame_comes(server_for):
    server = server_for("264", 640, ready=False)
    server.cmd("idle")
    results = {}

    def describe():
        results["describe"] = rtsp_probe.describe(URL, timeout=30)

    opened = server.opened()
    t = threading.Thread(target=describe)
    t.start()
    server.wait_event("stream opened", opened + 1)  # the DESCRIBE waits for the parameter sets
    # The server answers others meanwhile.
    c = rtsp_probe.RtspConnection(URL, timeout=5)
    assert c.request("OPTIONS").status == 200
    c.close()
    assert "describe" not in results, "OPTIONS answered only after the DESCRIBE"
    t.join(timeout=30)
    status, _, took = results["describe"]
    assert status == 503
    assert took >= 4.5  # the 5 s wait for the parameter sets

    # Frames again: served.
    server.cmd(f"clip {CLIPS}/a640.h264")
    assert rtsp_probe.describe(URL, timeout=10)[0] == 200


def test_stop_returns_while_a_describe_waits(server_for):
    server = server_for("264", 640, ready=False)
    server.cmd("idle")
    results = {}

    def describe():
        try:
            results["status"] = rtsp_probe.describe(URL, timeout=30)[0]
        except (rtsp_probe.RtspError, OSError) as e:
            results["status"] = str(e)
        results["ended"] = time.monotonic()

    opened = server.opened()
    t = threading.Thread(target=describe)
    t.start()
    server.wait_event("stream opened", opened + 1)  # the DESCRIBE waits for the parameter sets
    start = time.monotonic()
    took_ms = server.quit()
    # Neither waits out the 5 s bound of the DESCRIBE.
    assert took_ms < 4500
    t.join(timeout=10)
    assert not t.is_alive()
    assert results["ended"] - start < 4.5  # the client is let go, not left waiting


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
            # Some seconds into the stream (its span, not a wait for an event).
            server.wait_event("stream opened")
            time.sleep(3)
            offset.write_text("-1d\n")

        # The decoder plays first: the probe joins once it has a picture.
        playing = threading.Event()

        def probe_once_playing():
            assert playing.wait(60), "the decoder never got a picture"
            return probe(12, tcp=True)

        out, decoded, _ = in_parallel(probe_once_playing,
                                      lambda: ffmpeg_decode(transport="tcp", frames=150, playing=playing), jump)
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
    assert frames == 150
    rtp = out["rtp"]
    check_packets(rtp)
    # Time stamps and report times follow the monotonic clock: a day's jump
    # would show as 86,400 s. Anything within the 65 s session time-out is
    # a slow machine's delay (a sanitizer build under load lags by seconds),
    # not a jump.
    t0, a0 = rtp[0]["ts"], rtp[0]["arrival"]
    for p in rtp:
        assert abs(((p["ts"] - t0) % 2**32) / 90000 - (p["arrival"] - a0)) < SESSION_TIMEOUT_S, p
    reports = out["sender_reports"]
    assert len(reports) >= 2 and reports[-1]["arrival"] > rtp[0]["arrival"] + 3.5
    for sr in reports:
        assert abs(sr["ntp"] - sr["arrival"]) < SESSION_TIMEOUT_S, sr
