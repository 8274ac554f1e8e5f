"""A ground station installs a plate package into the running process:
the link client uploads a real 7-Zip package over TCP 37256 (cmd 0xF1), the
module answers 0 then 2, records the package in configs.json, and the next
start unpacks the kept package and reads its keys and model again. A kept
package that fails at start (left by an older version, or altered on the
flash) is set aside: the engine runs with the built-in plate model and a
new upload mends it."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

SOURCE_DIR = os.environ["OCULON_SOURCE_DIR"]
BINARY_DIR = os.environ["OCULON_BINARY_DIR"]
for sub in ("tools/clients", "tools/models", "tests/e2e"):
    sys.path.insert(0, os.path.join(SOURCE_DIR, sub))

import pytest  # noqa: E402

import provision  # noqa: E402
from clients import SdkClient, upload_package  # noqa: E402
from oculon_proc import Oculon  # noqa: E402

CONFIGS = "/app/cfg/ai/configs/configs.json"
FONTS = ("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc")


def make_package(work, password, keys, model=None, name="plate_ground.7z"):
    """A plate package made with 7zz: config.json, the key file, a Debian
    font as platech.ttf and the fixture plate recogniser (or model's bytes
    as plate_rec.om)."""
    src = os.path.join(work, name + ".d")
    os.makedirs(src)
    with open(os.path.join(src, "config.json"), "w") as f:
        json.dump({"key_file": "keys.txt", "fonts_file": "platech.ttf", "model_file": "plate_rec.om"}, f)
    with open(os.path.join(src, "keys.txt"), "w") as f:
        f.write("".join(k + "\n" for k in keys))
    shutil.copy(next(p for p in FONTS if os.path.exists(p)), os.path.join(src, "platech.ttf"))
    if model is None:
        shutil.copy(os.path.join(SOURCE_DIR, "tests/platform/npu/models/plate_rec_acl.om"),
                    os.path.join(src, "plate_rec.om"))
    else:
        with open(os.path.join(src, "plate_rec.om"), "wb") as f:
            f.write(model)
    archive = os.path.join(work, name)
    subprocess.run(["/usr/bin/7zz", "a", "-p" + password, "-mhe=on", "-mx=1", archive]
                   + [os.path.join(src, n) for n in sorted(os.listdir(src))],
                   check=True, stdout=subprocess.DEVNULL)
    with open(archive, "rb") as f:
        return f.read()


def test_a_ground_station_installs_a_plate_package(tmp_path):
    provision.provision("/", plate=True, archive_dir=os.path.join(BINARY_DIR, "tools/models/root/app/models"))
    package = make_package(str(tmp_path), "groundPw", list("ABCDEFGHJ"))
    p = Oculon()
    try:
        p.wait_for("model manage init done!", timeout=60)
        p.wait_ready()
        with SdkClient(keepalive=2.0, send_keepalive_now=True) as c:
            task_id, sta, statuses = upload_package(c, package, "plate_ground.7z", "groundPw", piece_size=2048,
                                                    install_timeout=60)
        assert sta == 0
        assert statuses == [0, 2]
        p.wait_for("get plate model_path from json: /run/ai/ml_plate/plate_rec.om", timeout=10)
        p.wait_for("load ml keys num: 11", timeout=10)
        with open(CONFIGS) as f:
            plate = json.load(f)["plate_info"]
        assert plate["load_type"] == "ON_LINE"
        assert plate["pkg_md5"] == hashlib.md5(package).hexdigest()
        assert plate["path_7z"] == "/app/models/ML_Model/plate_ground.7z"
        assert plate["passwd_7z"] == "groundPw"
        with open("/app/models/ML_Model/plate_ground.7z", "rb") as f:
            assert f.read() == package
    finally:
        p.stop()

    # The next start installs the kept package from the configuration; what
    # an installation cut short left beside it (a copy on its way in, an
    # older package) goes.
    shutil.rmtree("/run/ai/ml_plate")
    for left in (".incoming", "older.7z"):
        with open("/app/models/ML_Model/" + left, "wb") as f:
            f.write(package[:100])
    p = Oculon()
    try:
        p.wait_for("get plate model_path from json: /run/ai/ml_plate/plate_rec.om", timeout=60)
        p.wait_for("load ml keys num: 11", timeout=10)
        p.wait_for("model manage init done!", timeout=30)
        p.wait_for("/app/models/ML_Model/older.7z removed: configs.json names "
                   "/app/models/ML_Model/plate_ground.7z")
        assert os.listdir("/app/models/ML_Model") == ["plate_ground.7z"]
    finally:
        p.stop()


def keep_as_installed(package, name, password, md5):
    """Leaves package kept and recorded in configs.json as an installation
    by an older version did, without today's checks."""
    os.makedirs("/app/models/ML_Model", exist_ok=True)
    with open("/app/models/ML_Model/" + name, "wb") as f:
        f.write(package)
    with open(CONFIGS) as f:
        cfg = json.load(f)
    cfg["plate_info"].update(load_type="ON_LINE", pkg_md5=md5, path_7z="/app/models/ML_Model/" + name,
                             passwd_7z=password, ttf_path="/run/ai/ml_plate/platech.ttf")
    cfg["model_info"]["model"][5]["model_path"] = "/run/ai/ml_plate/plate_rec.om"
    with open(CONFIGS, "w") as f:
        json.dump(cfg, f, indent=4, sort_keys=True)


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def switch(client, on):
    """0xA3 {on} with need-ack; the answer {state, status}."""
    return client.request(0xA3, bytes([on]), timeout=5).data


@pytest.mark.parametrize("case", ["its model is no model", "the kept file was altered"])
def test_a_kept_package_that_fails_at_start_is_set_aside(tmp_path, case):
    provision.provision("/", plate=True, archive_dir=os.path.join(BINARY_DIR, "tools/models/root/app/models"))
    if case == "its model is no model":
        bad = make_package(str(tmp_path), "oldPw", list("ABCDEFGHJ"), model=b"no model at all", name="old.7z")
        md5 = hashlib.md5(bad).hexdigest()
    else:
        bad = make_package(str(tmp_path), "oldPw", list("ABCDEFGHJ"), name="old.7z")
        md5 = hashlib.md5(bad).hexdigest()
        bad = bad[:-1] + bytes([bad[-1] ^ 0xFF])
    keep_as_installed(bad, "old.7z", "oldPw", md5)
    good = make_package(str(tmp_path), "groundPw", list("ABCDEFGHJ"))
    p = Oculon()
    try:
        p.wait_for("model manage init done!", timeout=60)
        p.wait_ready()
        failed = [line for line in p.console().splitlines()
                  if "kept plate package /app/models/ML_Model/old.7z failed at start" in line]
        assert len(failed) == 1, p.console()
        assert "[AI-ERROR]" in failed[0]
        assert "set aside as /app/models/ML_Model.failed/old.7z" in failed[0]
        with open("/app/models/ML_Model.failed/old.7z", "rb") as f:
            assert f.read() == bad
        assert not os.path.exists("/app/models/ML_Model/old.7z")
        with open(CONFIGS) as f:
            cfg = json.load(f)
        assert cfg["plate_info"]["load_type"] == "BUILT_IN"
        assert cfg["model_info"]["model"][5]["model_path"] == "/run/ai/models/plate_rec_color_no_cal_npu.om"
        with SdkClient(keepalive=2.0, send_keepalive_now=True) as c:
            # The engine runs (with the built-in plate model) ...
            assert wait_until(lambda: switch(c, 1) == b"\x01\x00", 30), "the AI never came up"
            assert switch(c, 0)[0] == 0
            # ... and model management answers: a new upload mends it.
            _, sta, statuses = upload_package(c, good, "plate_ground.7z", "groundPw", piece_size=2048,
                                              install_timeout=60)
        assert sta == 0
        assert statuses == [0, 2]
        p.wait_for("get plate model_path from json: /run/ai/ml_plate/plate_rec.om", timeout=10)
    finally:
        p.stop()
