"""The RTSP stream of the real process: the camera simulator streams ffmpeg's
moving test pattern, an outside tool enables the camera link (small cmd 0x0B
{1} on UDP 37260), and real clients (ffprobe, ffmpeg) in the camera's network
namespace watch rtsp://192.168.144.60/video0 while the camera changes codec
and size."""
import os
import socket
import sys
import threading
import time

import pytest

from links_e2e_util import CameraSim, UdpClient, alive, start, wait_until
from test_video_e2e import REPORT_WAIT, Source, make_access_units
from viewer_util import PSNR_FLOOR, describe_status, median_psnr

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "rtsp"))
from rtsp_fixtures import ffmpeg_decode, ffprobe, in_parallel, late_join_or_loss_errors_only  # noqa: E402

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

FPS = 30


def enable_camera_link():
    """Small cmd 0x0B {1} on UDP 37260: the camera link comes up."""
    with UdpClient("192.168.144.60") as u:
        answer = u.request(0x0B, b"\x01")
        assert answer is not None


def wait_after(p, mark, needle, timeout):
    """Waits for a console line with needle after console position mark."""
    assert wait_until(lambda: needle in p.console()[mark:], timeout), f"no {needle!r}"


def size():
    s = ffprobe()
    return s["width"], s["height"]


def test_camera_video_served_end_to_end():
    """H.264 at 1280 x 720: refused until the report after the codec switch
    enables the stream, then served to ffprobe, to ffmpeg over UDP and TCP
    and to two clients at once, with pictures close to the camera's; the
    process stops cleanly while a client watches."""
    units = make_access_units(1, 1280, 720, FPS)
    sim = CameraSim(codec=1, width=1280, height=720, stream_interval=1.0 / FPS,
                    stream_source=Source(units)).start()
    p = start()
    try:
        assert describe_status() == 404  # the server runs, "video0" is not offered
        mark = len(p.console())
        enable_camera_link()
        p.wait_for("change ai vdec type [265] -> [96]", timeout=REPORT_WAIT)
        # The switch restarts the server, still without the stream.
        wait_after(p, mark, "Rtsp server start!", 3)
        assert describe_status() == 404
        p.wait_for("Type: [96] ", timeout=REPORT_WAIT)
        # A DESCRIBE waits up to 5 s for the encoder's first frame: a few tries.
        assert wait_until(lambda: describe_status() == 200, 60)

        s = ffprobe()
        assert (s["codec_name"], s["width"], s["height"], s["time_base"]) == ("h264", 1280, 720, "1/90000")
        results = in_parallel(lambda: ffmpeg_decode(transport="udp", frames=45),
                              lambda: ffmpeg_decode(transport="tcp", frames=45),
                              lambda: ffmpeg_decode(transport="tcp", frames=45))
        # The first to play starts at a key frame; a client that joins the
        # shared stream later may start between two and is told of the
        # references it missed, nothing else (but for the UDP client, which
        # on a busy machine may lose packets and is then told so as well).
        for rc, err, frames in results:
            assert rc == 0 and late_join_or_loss_errors_only(err), err
            assert frames == 45
        assert any(err == "" for _, err, _ in results)

        assert median_psnr(units, 1, 1280, 720, frames=40) >= PSNR_FLOOR

        # Stop while a client plays: the usual exit status, no crash.
        mark = len(p.console())
        viewer = threading.Thread(target=lambda: ffmpeg_decode(transport="tcp", frames=100000, timeout=60))
        viewer.start()
        wait_after(p, mark, "SS_OpenStream", 30)  # the viewer's media is up
        rc, _ = p.stop()
        viewer.join()
        assert rc == 255
    finally:
        if alive(p):
            p.kill()
        sim.stop()


def test_stream_follows_the_cameras_codec_and_size():
    """H.265 from the start: the first report enables the stream. A new
    width restarts only the encoder (the server stays up) and later clients
    see the new size (640 gives 640 x 512, any other width 1920 x 1080); a
    codec switch restarts the server with the other codec."""
    clips = {(2, 640, 512): make_access_units(2, 640, 512, FPS), (2, 1024, 576): make_access_units(2, 1024, 576, FPS),
             (1, 1024, 576): make_access_units(1, 1024, 576, FPS)}
    source = Source(clips[(2, 640, 512)])
    sim = CameraSim(codec=2, width=640, height=512, stream_interval=1.0 / FPS, stream_source=source).start()
    p = start()
    try:
        enable_camera_link()
        p.wait_for("Type: [265] ", timeout=REPORT_WAIT)
        assert "change ai vdec type" not in p.console()
        assert wait_until(lambda: describe_status() == 200, 60)
        s = ffprobe()
        assert (s["codec_name"], s["width"], s["height"]) == ("hevc", 640, 512)

        mark = len(p.console())
        source.units = clips[(2, 1024, 576)]
        sim.set_encode(width=1024, height=576)
        p.wait_for("store resolution:W[1024]H[576]", timeout=REPORT_WAIT)
        assert wait_until(lambda: size() == (1920, 1080), 60)
        assert "Rtsp server stop!" not in p.console()[mark:]

        source.units = clips[(1, 1024, 576)]
        sim.set_encode(codec=1)
        p.wait_for("Type: [96] ", timeout=REPORT_WAIT)
        assert wait_until(lambda: describe_status() == 200, 60)
        s = ffprobe()
        assert (s["codec_name"], s["width"], s["height"]) == ("h264", 1920, 1080)
        rc, err, frames = ffmpeg_decode(transport="tcp", frames=40)
        assert rc == 0 and err == "" and frames == 40
    finally:
        if alive(p):
            p.stop()
        sim.stop()


def test_taken_port_and_an_encoder_that_makes_nothing():
    """Another listener holds 554: the server takes 555 and logs that URL.
    The camera reports 2560 x 1440, so no video is asked for: a DESCRIBE is
    refused within the bound, and the camera link's restart of the server
    for a codec switch does not wait for it."""
    other = socket.socket()
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    other.bind(("0.0.0.0", 554))
    other.listen(1)
    sim = CameraSim(codec=2, width=2560, height=1440).start()
    p = start()
    try:
        assert "URL: [rtsp://192.168.144.60:555/video0] " not in p.console()  # no stream yet
        enable_camera_link()
        p.wait_for("URL: [rtsp://192.168.144.60:555/video0] ", timeout=8)

        results = {}

        def describe():
            start_time = time.monotonic()
            results["status"] = describe_status(555)
            results["took"] = time.monotonic() - start_time

        mark = len(p.console())
        t = threading.Thread(target=describe)
        t.start()
        wait_after(p, mark, "SS_OpenStream", 30)  # the DESCRIBE waits for the encoder
        mark = len(p.console())
        sim.set_encode(codec=1)
        # Stopped and started again meanwhile.
        wait_after(p, mark, "Rtsp server start!", 8)
        assert "Type: [96] " in p.console()[mark:]
        t.join(timeout=10)
        assert results["status"] in (503, "closed")
        # Still nothing from the encoder: refused after the 5 s wait.
        start_time = time.monotonic()
        assert describe_status(555) == 503
        assert time.monotonic() - start_time >= 4.5
    finally:
        if alive(p):
            p.stop()
        sim.stop()
        other.close()
