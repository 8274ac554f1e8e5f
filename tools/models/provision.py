#!/usr/bin/python3
"""Provisions a device root with the AI engine's built-in models.

The process unpacks "/app/models/models.7z" into /run/ai at the start of the
AI engine, after checking it against "/app/models/models.7z.sign", and reads
"/app/cfg/ai/configs/configs.json". This tool makes those three files from
the fixture models of tests/platform/npu/models:

- models.7z, a 7-Zip archive protected by the password of
  tools/devroot/keys/models.key (the file every sandbox holds at
  /app/cfg/keys/models.key; one trailing newline is not part of it), holding
  the models, label files and overlay font at the paths of the default
  configuration relative to /run/ai;
- models.7z.sign, one line "models.7z = <md5 of the archive>";
- configs.json, the default configuration as the process saves it, with the
  AI functions its default model table needs switched on (both NPU
  back-ends and KCF; plate recognition only when asked).

The password reaches 7zz on its standard input, never on its command line.
The members are added in a fixed order with fixed times and modes, so two
archives hold the same files; their bytes differ all the same (7-Zip's AES
draws a new initialisation vector every time), which is why each archive is
written together with its own sign file.

Use it from Python (tests import it):

    import provision
    provision.build_archive("/tmp/x")             # /tmp/x/models.7z and .sign
    provision.provision("/", archive_dir="/tmp/x") # placed into a device root

or on the command line:

    provision.py archive OUT_DIR [--key FILE]
    provision.py root ROOT [--plate] [--archive-dir DIR] [--key FILE]

The build makes one provisioned tree in the build directory (CMake target
`models_archive`, docs/models.md).
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SRC = Path(__file__).resolve().parents[2]
FIXTURES = SRC / "tests" / "platform" / "npu" / "models"
KEY_FILE = SRC / "tools" / "devroot" / "keys" / "models.key"
FONT = Path("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc")  # Debian's fonts-wqy-microhei
SEVEN_ZIP = "/usr/bin/7zz"

ARCHIVE_NAME = "models.7z"
UNPACK_DIR = "/run/ai"                      # where the process unpacks the archive
ARCHIVE_PATH = "app/models/models.7z"       # relative to the device root
SIGN_PATH = "app/models/models.7z.sign"
CONFIG_PATH = "app/cfg/ai/configs/configs.json"

# Members of the archive, relative to /run/ai, in archive order, and what
# each is made of. The detectors of the default model table (YOLO_NORMAL,
# YOLO_INSULATOR and YOLO_IR share a file) run on the SVP back-end with a
# semi-planar YVU 4:2:0 input: the colour-key detector in YOLOv6 layout; the
# plate models run on the Ascend back-end; the recogniser with a colour
# output, as the default file name says.
MEMBERS = (
    ("models/yolov6m_9cls_npu_1_ga_tune.om", FIXTURES / "colour_key_yolov6_svp.om"),
    ("models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om", FIXTURES / "colour_key_yolov6_svp.om"),
    ("models/plate_detect_no_cal_npu.om", FIXTURES / "plate_detect_acl.om"),
    ("models/plate_rec_color_no_cal_npu.om", FIXTURES / "plate_rec_colour_acl.om"),
    ("configs/classes_9cls.name", FIXTURES / "colour_key.name"),
    ("configs/classes_flir.name", FIXTURES / "colour_key.name"),
    ("configs/platech.ttf", FONT),
)
CLASSES = ("red", "green", "blue")          # what the colour-key detector finds, by class index
FIXED_MTIME = 946684800                      # 2000-01-01 00:00:00 UTC, for every member

# Default model table (model id, in use, back-end, model file, label file).
_MODELS = (
    ("YOLO_NORMAL", True, "SVP_NPU", "/run/ai/models/yolov6m_9cls_npu_1_ga_tune.om",
     "/run/ai/configs/classes_9cls.name"),
    ("YOLO_INSULATOR", False, "SVP_NPU", "/run/ai/models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om",
     "/run/ai/configs/classes_flir.name"),
    ("YOLO_IR", True, "SVP_NPU", "/run/ai/models/onnx_yolov6m_flir_640_yvu420sp_svp_npu.om",
     "/run/ai/configs/classes_flir.name"),
    ("YOLO_USER", False, "SVP_NPU", "/mnt/user_model.qaromodel", "/mnt/classes_user.name"),
    ("PLATE_DETECT", True, "NPU", "/run/ai/models/plate_detect_no_cal_npu.om", ""),
    ("PLATE_REC", True, "NPU", "/run/ai/models/plate_rec_color_no_cal_npu.om", ""),
)


def read_key(key_file=KEY_FILE):
    """The archive password: the key file's text without one trailing newline."""
    text = Path(key_file).read_text()
    if text.endswith("\n"):
        text = text[:-1]
    if not text:
        raise ValueError(f"{key_file}: empty key")
    return text


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_sign(archive):
    """Writes `archive`.sign: "<file name> = <32 hex digits>" and a newline."""
    archive = Path(archive)
    sign = archive.with_name(archive.name + ".sign")
    sign.write_text(f"{archive.name} = {md5_of(archive)}\n")
    return sign


def build_archive(out_dir, key_file=KEY_FILE):
    """Makes OUT_DIR/models.7z and OUT_DIR/models.7z.sign; returns the archive's path."""
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    archive = out_dir / ARCHIVE_NAME
    password = read_key(key_file)
    with tempfile.TemporaryDirectory() as stage:
        for member, source in MEMBERS:
            dest = Path(stage) / member
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, dest)
            os.chmod(dest, 0o644)
            os.utime(dest, (FIXED_MTIME, FIXED_MTIME))
        tmp = out_dir / (ARCHIVE_NAME + ".tmp")
        tmp.unlink(missing_ok=True)
        # -p without a value: 7zz reads the password from standard input.
        # -mx=1: the font dominates and barely compresses; speed matters more.
        r = subprocess.run([SEVEN_ZIP, "a", "-t7z", "-mx=1", "-bso0", "-bsp0", "-p", str(tmp), "--",
                            *[m for m, _ in MEMBERS]],
                           cwd=stage, input=password + "\n", text=True, capture_output=True, timeout=120)
        if r.returncode != 0:
            tmp.unlink(missing_ok=True)
            raise RuntimeError(f"7zz failed ({r.returncode}): {r.stderr.strip()}")
        os.replace(tmp, archive)
    write_sign(archive)
    return archive


def config(plate=False):
    """The configuration as a dict: the defaults, AI functions switched on."""
    return {
        "funs": {
            "FUN_AI_NPU": True,
            "FUN_AI_SVP_NPU": True,
            "FUN_IRSR": False,
            "FUN_KCF": True,
            "FUN_OFLOW": False,
            "FUN_PLATE": bool(plate),
        },
        "model_info": {
            "ai_input_resize_type": "LETTERBOX",
            "ai_threshold": 0.6,
            "model": [{"input_size": [640, 640], "is_use": use, "label_path": label, "model_id": mid,
                       "model_path": path, "npu_type": npu} for mid, use, npu, path, label in _MODELS],
            "nms_threshold": 0.3,
        },
        "plate_info": {
            "load_type": "BUILT_IN",
            "passwd_7z": "",
            "path_7z": "",
            "pkg_md5": "",
            "plate_model_geo_codes": "CN",
            "ttf_path": "/run/ai/configs/platech.ttf",
        },
        "track_info": {
            "debug_en": False,
            "tracker": {
                "fuse_score": True,
                "match_thresh": 0.8,
                "new_track_thresh": 0.25,
                "track_buffer": 30,
                "track_high_thresh": 0.25,
                "track_low_thresh": 0.1,
                "tracker_type": "bytetrack",
            },
        },
    }


def config_text(plate=False):
    """configs.json as the process writes it: 4-space indentation, keys sorted."""
    return json.dumps(config(plate), indent=4, sort_keys=True) + "\n"


def provision(root="/", plate=False, archive_dir=None, key_file=KEY_FILE):
    """Places models.7z, its sign file and configs.json into the device root
    `root`. With `archive_dir` (a directory holding an archive and its sign
    file made by build_archive), those are copied; else an archive is built
    in place. Returns the paths written."""
    root = Path(root)
    models = root / ARCHIVE_PATH
    models.parent.mkdir(parents=True, exist_ok=True)
    if archive_dir is None:
        build_archive(models.parent, key_file)
    else:
        for name in (ARCHIVE_NAME, ARCHIVE_NAME + ".sign"):
            src, dest = Path(archive_dir) / name, models.parent / name
            if src.resolve() != dest.resolve():
                shutil.copyfile(src, dest)
    cfg = root / CONFIG_PATH
    cfg.parent.mkdir(parents=True, exist_ok=True)
    cfg.write_text(config_text(plate))
    return [models, root / SIGN_PATH, cfg]


def main(argv=None):
    p = argparse.ArgumentParser(description="Builds the built-in models archive and provisions a device root.")
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("archive", help="build models.7z and models.7z.sign into OUT_DIR")
    a.add_argument("out_dir")
    a.add_argument("--key", default=str(KEY_FILE), help="key file holding the archive password")
    r = sub.add_parser("root", help="place the archive, its sign file and configs.json into ROOT")
    r.add_argument("root")
    r.add_argument("--plate", action="store_true", help="switch plate recognition on (FUN_PLATE)")
    r.add_argument("--archive-dir", help="copy models.7z and its sign file from here instead of building")
    r.add_argument("--key", default=str(KEY_FILE), help="key file holding the archive password")
    args = p.parse_args(argv)
    if args.cmd == "archive":
        print(build_archive(args.out_dir, args.key))
    else:
        for path in provision(args.root, args.plate, args.archive_dir, args.key):
            print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
