"""The models provisioning tool (tools/models/provision.py) against 7zz,
hashlib and the sandbox's key folder: the archive holds the fixture files at
the default paths under the password of /app/cfg/keys/models.key and nothing
else opens it, the sign file names its MD5, and configs.json switches the AI
functions on."""
import hashlib
import json
import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import pytest

SRC = os.environ.get("OCULON_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools", "models"))

import provision  # noqa: E402

SANDBOX_KEY = Path("/app/cfg/keys/models.key")
in_sandbox = pytest.mark.skipif(os.environ.get("DEVROOT") != "1", reason="needs the device sandbox's key folder")

EXPECTED = {
    "models/yolov6m_9cls_npu_1_ga_tune.om": "colour_key_yolov6_svp.om",
    "models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om": "colour_key_yolov6_svp.om",
    "models/plate_detect_no_cal_npu.om": "plate_detect_acl.om",
    "models/plate_rec_color_no_cal_npu.om": "plate_rec_colour_acl.om",
    "configs/classes_9cls.name": "colour_key.name",
    "configs/classes_flir.name": "colour_key.name",
    "configs/platech.ttf": None,  # the Debian CJK font
}


def seven_zip(*args, password=None):
    """7zz with the password (if any) on its standard input."""
    return subprocess.run(["/usr/bin/7zz", *args], input=(password + "\n") if password is not None else "",
                          capture_output=True, text=True, timeout=60)


def members(archive):
    """(path, size, CRC) of every file in the archive, in archive order."""
    r = seven_zip("l", "-slt", "-ba", str(archive))
    assert r.returncode == 0, r.stderr
    out = []
    for block in r.stdout.split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
        if "Path" in fields:
            out.append((fields["Path"], int(fields["Size"]), fields.get("CRC")))
    return out


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """One provisioned device root for the module (7zz takes seconds)."""
    r = tmp_path_factory.mktemp("root")
    written = provision.provision(r)
    assert [p.relative_to(r).as_posix() for p in written] == [
        "app/models/models.7z", "app/models/models.7z.sign", "app/cfg/ai/configs/configs.json"]
    return r


def test_key_file_is_ten_lower_case_letters_and_every_sandbox_has_it():
    text = provision.KEY_FILE.read_text()
    assert re.fullmatch(r"[a-z]{10}\n", text), repr(text)
    assert provision.read_key() == text[:-1]
    if os.environ.get("DEVROOT") == "1":
        st = SANDBOX_KEY.stat()
        assert stat.S_IMODE(st.st_mode) == 0o600
        assert SANDBOX_KEY.read_text() == text


def test_archive_lists_the_default_paths(root):
    listed = members(root / "app/models/models.7z")
    assert sorted(p for p, _, _ in listed) == sorted(EXPECTED)


@in_sandbox
def test_archive_unpacks_with_the_sandbox_key_to_the_fixture_files(root, tmp_path):
    password = provision.read_key(SANDBOX_KEY)
    r = seven_zip("x", "-y", f"-o{tmp_path}", str(root / "app/models/models.7z"), password=password)
    assert r.returncode == 0, r.stderr
    for member, fixture in EXPECTED.items():
        source = provision.FONT if fixture is None else provision.FIXTURES / fixture
        assert (tmp_path / member).read_bytes() == source.read_bytes(), member
    labels = (tmp_path / "configs/classes_9cls.name").read_text().split()
    assert labels[0::2] == list(provision.CLASSES)


@pytest.mark.parametrize("password", ["wrongwrong", "", provision.read_key() + "x", provision.read_key()[:-1]])
def test_archive_refuses_another_password(root, password):
    r = seven_zip("t", str(root / "app/models/models.7z"), password=password)
    assert r.returncode != 0
    assert "Wrong password" in r.stdout + r.stderr


def test_sign_file_holds_the_archive_md5(root):
    archive = root / "app/models/models.7z"
    text = (root / "app/models/models.7z.sign").read_text()
    first = text.splitlines()[0]
    # What the process's reader takes: everything up to '=', blanks, then
    # up to 32 non-blank characters.
    m = re.fullmatch(r"[^=]+=\s*(\S{1,32})", first)
    assert m, first
    assert first.startswith("models.7z ")
    assert m.group(1) == hashlib.md5(archive.read_bytes()).hexdigest()


def test_two_builds_hold_the_same_members_in_the_same_order(root, tmp_path):
    again = provision.build_archive(tmp_path)
    assert members(again) == members(root / "app/models/models.7z")
    # Each archive comes with its own sign file.
    assert (tmp_path / "models.7z.sign").read_text() == f"models.7z = {hashlib.md5(again.read_bytes()).hexdigest()}\n"


@pytest.mark.parametrize("plate", [False, True])
def test_configuration_switches_the_ai_functions_on(tmp_path, root, plate):
    provision.provision(tmp_path, plate=plate, archive_dir=root / "app/models")
    assert (tmp_path / "app/models/models.7z").read_bytes() == (root / "app/models/models.7z").read_bytes()
    text = (tmp_path / "app/cfg/ai/configs/configs.json").read_text()
    cfg = json.loads(text)
    assert cfg["funs"] == {"FUN_AI_NPU": True, "FUN_AI_SVP_NPU": True, "FUN_IRSR": False, "FUN_KCF": True,
                           "FUN_OFLOW": False, "FUN_PLATE": plate}
    models = cfg["model_info"]["model"]
    assert [m["model_id"] for m in models] == ["YOLO_NORMAL", "YOLO_INSULATOR", "YOLO_IR", "YOLO_USER",
                                              "PLATE_DETECT", "PLATE_REC"]
    # Every model in use runs on a back-end that is switched on and comes
    # out of the archive.
    for m in models:
        if m["is_use"]:
            assert cfg["funs"]["FUN_AI_SVP_NPU" if m["npu_type"] == "SVP_NPU" else "FUN_AI_NPU"]
            assert m["model_path"].removeprefix("/run/ai/") in EXPECTED
            assert m["label_path"] == "" or m["label_path"].removeprefix("/run/ai/") in EXPECTED
    assert cfg["plate_info"]["ttf_path"].removeprefix("/run/ai/") in EXPECTED
    # The layout the process saves: 4-space indentation, keys in byte order.
    assert text == json.dumps(cfg, indent=4, sort_keys=True) + "\n"


def test_command_line_builds_and_places(tmp_path):
    r = subprocess.run([sys.executable, str(Path(provision.__file__)), "root", str(tmp_path), "--plate"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert json.loads((tmp_path / "app/cfg/ai/configs/configs.json").read_text())["funs"]["FUN_PLATE"] is True
    sign = (tmp_path / "app/models/models.7z.sign").read_text()
    assert hashlib.md5((tmp_path / "app/models/models.7z").read_bytes()).hexdigest() in sign


def test_build_tree_archive_is_current():
    """The archive the build made (target models_archive) carries a sign
    file that matches it, so tests that copy it start from a valid archive."""
    binary = os.environ.get("OCULON_BINARY_DIR")
    if not binary:
        pytest.skip("no build tree")
    models = Path(binary) / "tools/models/root/app/models"
    assert (models / "models.7z.sign").read_text() == \
        f"models.7z = {hashlib.md5((models / 'models.7z').read_bytes()).hexdigest()}\n"
    assert sorted(p for p, _, _ in members(models / "models.7z")) == sorted(EXPECTED)
