"""Dead clients' sessions are reclaimed 65 s after their last RTSP or RTCP
activity; a client whose RTSP connection closes stops receiving at once,
whatever its transport. One run of about 75 s watches three clients at
once."""
import select
import struct
import time

from rtsp_fixtures import URL, ClipServer, make_clip, rtsp_probe

SESSION_TIMEOUT = 65


def start_udp_client():
    """SETUP and PLAY over UDP; returns (connection, rtp socket, rtcp
    socket, server RTCP address, time of the PLAY answer)."""
    c = rtsp_probe.RtspConnection(URL)
    r = c.request("DESCRIBE", headers={"Accept": "application/sdp"})
    assert r.status == 200
    base = r.header("content-base", URL)
    track = rtsp_probe.control_url(base, r.body.decode())
    rtp, rtcp = rtsp_probe.udp_pair()
    p = rtp.getsockname()[1]
    r = c.request("SETUP", url=track, headers={"Transport": f"RTP/AVP;unicast;client_port={p}-{p + 1}"})
    assert r.status == 200
    server_rtcp = int(r.header("transport").split("server_port=")[1].split(";")[0].split("-")[1])
    r = c.request("PLAY", url=base)
    assert r.status == 200
    return c, rtp, rtcp, ("192.168.144.60", server_rtcp), time.monotonic()


def receiver_report(ssrc):
    # V=2, no reception blocks, PT 201, length 1 word after the header.
    return struct.pack(">BBHI", 0x80, 201, 1, ssrc)


def test_sessions_reclaimed_after_65_s_without_activity(tmp_path):
    clip = make_clip(str(tmp_path / "a.h264"), "264", 640, 512)
    server = ClipServer("264")
    try:
        server.cmd(f"clip {clip}")
        # A: keeps its RTSP connection but falls silent.
        a_conn, a_rtp, a_rtcp, _, a_play = start_udp_client()
        # B: closes its RTSP connection without TEARDOWN after 2 s (its UDP
        # ports stay open to watch).
        b_conn, b_rtp, b_rtcp, _, _ = start_udp_client()
        b_closed = None
        # C: silent on RTSP, but sends a receiver report every 5 s.
        c_conn, c_rtp, c_rtcp, c_server, _ = start_udp_client()

        last = {a_rtp: None, b_rtp: None, c_rtp: None}
        next_rr = 0.0
        end = time.monotonic() + SESSION_TIMEOUT + 10
        while time.monotonic() < end:
            now = time.monotonic()
            if b_closed is None and now - a_play > 2:
                b_conn.close()
                b_closed = now
            if now >= next_rr:
                c_rtcp.sendto(receiver_report(0x1234), c_server)
                next_rr = now + 5
            ready, _, _ = select.select(list(last), [], [], 0.5)
            for s in ready:
                s.recv(65536)
                last[s] = time.monotonic()
        a_conn.close()
        c_conn.close()
    finally:
        server.close()

    assert SESSION_TIMEOUT - 3 <= last[a_rtp] - a_play <= SESSION_TIMEOUT + 5
    assert -0.1 < last[b_rtp] - b_closed < 1.0
    assert last[c_rtp] > end - 1  # kept alive by its reports


def test_interleaved_session_ends_with_its_connection(tmp_path):
    clip = make_clip(str(tmp_path / "a.h264"), "264", 640, 512)
    server = ClipServer("264")
    try:
        server.cmd(f"clip {clip}")
        d = rtsp_probe.RtspConnection(URL)
        r = d.request("DESCRIBE", headers={"Accept": "application/sdp"})
        base = r.header("content-base", URL)
        r = d.request("SETUP", url=rtsp_probe.control_url(base, r.body.decode()),
                      headers={"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
        assert r.status == 200
        assert d.request("PLAY", url=base).status == 200
        d.read_interleaved(time.monotonic() + 1)
        assert d.interleaved
        closed_at = time.monotonic()
        d.close()
        deadline = closed_at + 5
        while time.monotonic() < deadline and not any(e == "stream closed" for e, _ in server.events):
            time.sleep(0.05)
        closes = [t for e, t in server.events if e == "stream closed"]
        assert closes and closes[0] - closed_at < 3  # the media went with its only session
    finally:
        server.close()
