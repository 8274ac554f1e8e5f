"""Link time-outs of the real process, both at once: a TCP 37256 client that
sends no keep-alive is closed after more than 9 s with its log line; a TCP
37260 client is closed about 5 s after its last heartbeat."""
import os
import threading
import time

import pytest

from links_e2e_util import CameraSim, ExClient, SdkClient, alive, start

pytestmark = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="runs inside the device sandbox")


def test_keepalive_and_heartbeat_time_outs():
    sim = CameraSim().start()
    p = None
    try:
        p = start()
        results = {}

        def sdk_silent():
            t = time.monotonic()
            c = SdkClient(keepalive=None)  # answers the module's requests, never sends 0x80
            c.wait_closed(timeout=12)
            results["sdk"] = time.monotonic() - t
            c.close()

        def ex_heartbeats_then_silence():
            c = ExClient(heartbeat=3)
            time.sleep(6.5)  # heartbeats at 3 and 6 s keep it
            results["ex_alive"] = not c.closed.is_set()
            c.set_heartbeat(None)
            last = time.monotonic() - 0.5
            c.wait_closed(timeout=8)
            results["ex"] = time.monotonic() - last
            c.close()

        threads = [threading.Thread(target=f) for f in (sdk_silent, ex_heartbeats_then_silence)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert 9.0 < results["sdk"] <= 11.0
        assert results["ex_alive"]
        assert 4.0 < results["ex"] <= 6.0
        time.sleep(0.2)  # the lines follow the closes
        assert p.console().count("#### server 0 client unactive") == 1
        assert p.console().count("client unactive") == 2
        assert alive(p)
    finally:
        if p is not None:
            p.stop()
        sim.stop()
