"""A ground station installs a plate package into the running process:
the link client uploads a real 7-Zip package over TCP 37256 (cmd 0xF1), the
module answers 0 then 2, records the package in configs.json, and the next
start unpacks the kept package and reads its keys and model again."""
import hashlib
import json
import os
import shutil
import subprocess
import sys

SOURCE_DIR = os.environ["OCULON_SOURCE_DIR"]
BINARY_DIR = os.environ["OCULON_BINARY_DIR"]
for sub in ("tools/clients", "tools/models", "tests/e2e"):
    sys.path.insert(0, os.path.join(SOURCE_DIR, sub))

import provision  # noqa: E402
from clients import SdkClient, upload_package  # noqa: E402
from oculon_proc import Oculon  # noqa: E402

CONFIGS = "/app/cfg/ai/configs/configs.json"
FONTS = ("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc")


def make_package(work, password, keys):
    """A plate package made with 7zz: config.json, the key file, a Debian
    font as platech.ttf and the fixture plate recogniser."""
    src = os.path.join(work, "pkg")
    os.makedirs(src)
    with open(os.path.join(src, "config.json"), "w") as f:
        json.dump({"key_file": "keys.txt", "fonts_file": "platech.ttf", "model_file": "plate_rec.om"}, f)
    with open(os.path.join(src, "keys.txt"), "w") as f:
        f.write("".join(k + "\n" for k in keys))
    shutil.copy(next(p for p in FONTS if os.path.exists(p)), os.path.join(src, "platech.ttf"))
    shutil.copy(os.path.join(SOURCE_DIR, "tests/platform/npu/models/plate_rec_acl.om"),
                os.path.join(src, "plate_rec.om"))
    archive = os.path.join(work, "plate_ground.7z")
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

    # The next start installs the kept package from the configuration.
    shutil.rmtree("/run/ai/ml_plate")
    p = Oculon()
    try:
        p.wait_for("get plate model_path from json: /run/ai/ml_plate/plate_rec.om", timeout=60)
        p.wait_for("load ml keys num: 11", timeout=10)
        p.wait_for("model manage init done!", timeout=30)
    finally:
        p.stop()
