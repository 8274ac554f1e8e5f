"""The camera's video through the real process: the camera simulator reports
its codec and size and, once asked, streams H.264 made by ffmpeg at test time;
the process switches its decoder and encoder to the camera's codec, sizes the
encoder and the HDMI picture by the width, and feeds every frame to the
decoder. A later report of H.265 re-plumbs the graph again, and the process
stops cleanly with the video running.

From outside the process the graph shows in its log (the codec switch, the
size change and the HDMI placement) and in what a viewer of the RTSP stream
sees: the stream starts, plays and decodes to the camera's pictures after
each switch (a decoder left stopped or without buffers by a switch would
show nothing). Frames refused by a full decoder input are dropped and
logged, as the system does under load; a viewer sees gaps, never a wrong
picture. What the screen and the encoder show is checked in-process by
tests/media/oculon/video_flow_test.cpp."""
import os

import pytest

from links_e2e_util import CameraSim, SdkClient, alive, match, start, wait_until
from viewer_util import PSNR_FLOOR, describe_status, make_access_units, median_psnr

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")

FPS = 30
# The module asks the camera for its encoding every 3 s (more than 2 s since
# the last query); what follows a change shows within one period and its
# handling. The bound allows several periods for a loaded machine.
REPORT_WAIT = 15


class Source:
    """The simulator's stream: the current clip, looped."""

    def __init__(self, units):
        self.units = units

    def __call__(self, n):
        units = self.units
        return units[(n - 1) % len(units)]


def test_camera_video_is_decoded_and_the_graph_follows_the_camera():
    h264 = make_access_units(1, 1280, 720, FPS)
    h265 = make_access_units(2, 1280, 720, FPS)
    source = Source(h264)
    sim = CameraSim(codec=1, width=1280, height=720, stream_interval=1.0 / FPS, stream_source=source).start()
    p = start()
    client = None
    try:
        p.wait_for("media_video_init finish!")
        # The camera link exists while it is connected; a keep-alive every second
        # leaves a wide margin to the 9 s limit while the viewer checks run.
        client = SdkClient(keepalive=1, send_keepalive_now=True)
        sim.wait_connections(1, timeout=5)

        # The first encoding report: H.264 after the start-up's H.265, and the
        # size change to 1280 x 720, centred on the 1920 x 1080 screen.
        p.wait_for("change ai vdec type [265] -> [96]", timeout=REPORT_WAIT)
        p.wait_for("HDMI display [#320 #180, 1280 x 720] -> [1920 x 1080]", timeout=3)
        p.wait_for("store resolution:W[1280]H[720]", timeout=3)
        req = sim.stream_requests.wait(match(cmd=0x90), timeout=3)
        assert req.data == b"\x01" and req.need_ack
        start_sent = sim.sent_stream
        assert wait_until(lambda: sim.sent_stream - start_sent >= FPS, 30)  # the camera streams

        # A viewer sees the camera's H.264 pictures.
        assert wait_until(lambda: describe_status() == 200, 30)
        assert median_psnr(h264, 1, 1280, 720, frames=60) >= PSNR_FLOOR

        # The camera changes to H.265: the next report re-plumbs the graph.
        mark = len(p.console())
        source.units = h265
        sim.set_encode(codec=2)
        p.wait_for("change ai vdec type [96] -> [265]", timeout=REPORT_WAIT)
        assert wait_until(lambda: "Type: [265]" in p.console()[mark:], 30)
        assert wait_until(lambda: describe_status() == 200, 30)
        assert median_psnr(h265, 2, 1280, 720, frames=60) >= PSNR_FLOOR
        assert "store resolution" not in p.console()[mark:]  # same size: no restart of the encoder
        assert alive(p)
    finally:
        if client is not None:
            client.close()
        rc, _ = p.stop() if alive(p) else (p.proc.returncode, 0)
        sim.stop()
    assert rc == 255
    assert "program termination abnormally!" in p.console()
