"""A viewer that joins a stream nobody has taken for a while starts from the
live picture: what the source read meanwhile is not delivered seconds late.
The server and media of rtsp/ are fed with a clip in place of the encoder
(tests/rtsp/rtsp_clip_server)."""
import os
import subprocess
import time

from rtsp_fixtures import URL, ClipServer, rtsp_probe, scene

CLIP = "/tmp/join_small.h264"
FPS = 30
HOLD_S = 8.0  # the media stays prepared, with nobody playing, this long


def small_frame_clip():
    """Low-rate H.264 (a few hundred bytes a frame, GOP 30): many seconds of
    it fit the source's queue."""
    if not os.path.exists(CLIP):
        subprocess.run(
            ["ffmpeg", "-v", "error", "-y", *scene.ffmpeg_input(320, 240, FPS),
             "-frames:v", "300", "-pix_fmt", "yuv420p", "-b:v", "100k", "-c:v", "libx264", "-preset", "ultrafast",
             "-tune", "zerolatency", "-g", "30", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", CLIP],
            check=True, timeout=60)
    return CLIP


def prepared_not_played():
    """A client that describes and sets up the stream but never plays it."""
    c = rtsp_probe.RtspConnection(URL)
    r = c.request("DESCRIBE", headers={"Accept": "application/sdp"})
    assert r.status == 200
    base = r.header("content-base", URL)
    track = rtsp_probe.control_url(base, r.body.decode("latin-1"))
    r = c.request("SETUP", url=track, headers={"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
    assert r.status == 200
    return c


def test_joining_viewer_starts_from_the_live_picture():
    server = ClipServer("264")
    held = None
    try:
        server.cmd(f"clip {small_frame_clip()}")
        held = prepared_not_played()
        time.sleep(HOLD_S)  # the condition under test: a prepared stream that nobody takes
        r = rtsp_probe.play(URL, seconds=2.0, tcp=True)
        rtp = r["rtp"]
        assert rtp, "no RTP packet"
        t0 = rtp[0]["arrival"]
        first_second = [p for p in rtp if p["arrival"] - t0 < 1.0]
        frames = sum(1 for p in first_second if p["marker"])
        # Live is 30 frames a second, and up to a second of the hold (and of
        # the encoder's own backlog) may wait in the queue, more on a slow
        # machine; the backlog of the whole hold would be HOLD_S seconds.
        assert frames <= 4 * FPS, f"{frames} frames in the first second"
        assert any(p["nal"] == 5 for p in first_second), "no IDR picture in the first second"
        assert sum(1 for p in rtp if p["marker"]) >= FPS, "the stream does not play on"
    finally:
        if held is not None:
            held.close()
        server.close()
