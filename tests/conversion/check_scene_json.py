#!/usr/bin/env python3
"""Reads the scenes text and the side file written for a model file with Python's json
module and compares every value with one computed here from the model file alone."""
import datetime
import json
import math
import os
import subprocess
import sys
import tempfile

CM = 2.54


def sub(a, b):
    return [a[i] - b[i] for i in range(3)]


def norm(a):
    length = math.sqrt(sum(v * v for v in a))
    return [v / length for v in a] if length > 0 else a


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def expected_camera(cam):
    eye = cam.get("eye", [0, -100, 50])
    target = cam.get("target", [0, 0, 0])
    up = cam.get("up", [0, 0, 1])
    d = norm(sub(target, eye))
    y = cross(norm(cross(d, up)), d)
    out = {"version": 1,
           "transform": [eye[1] * CM, eye[0] * CM, eye[2] * CM, d[1], d[0], d[2], y[1], y[0], y[2]]}
    projection = cam.get("projection", "perspective")
    aspect = cam.get("aspect_ratio", 0)
    if projection == "parallel":
        out["projection_mode"] = 8
        out["orthogonal_height"] = cam.get("height", 100) * CM
        if aspect:
            out["orthogonal_width"] = aspect * out["orthogonal_height"]
        return out
    out["projection_mode"] = 1 if projection == "two_point" else 0
    if projection == "two_point":
        cx, cy = cam.get("center_2d", [0, 0, 0])[:2]
        s = cam.get("scale_2d", 1)
        h = (1 - s) * 0.5
        out["two_point_perspective_shift"] = [-0.5 * cx - h, 0.5 * cy - h]
        out["two_point_perspective_scale"] = [0, 0, 1 / s, 0, 0]
    f = cam.get("fov", 35)
    half = math.radians(f) / 2
    if cam.get("fov_is_height", True):
        out["fov_v"] = f
        if aspect:
            out["fov_h"] = math.degrees(2 * math.atan(math.tan(half) * aspect))
    else:
        out["fov_h"] = f
        if aspect:
            out["fov_v"] = math.degrees(2 * math.atan(math.tan(half) / aspect))
    return out


SHADOW_DEFAULTS = {"DisplayShadows": False, "ShadowTime": 1700000000, "TZOffset": 0.0,
                   "NorthAngle": 0.0, "Longitude": 0.0, "Latitude": 0.0}


def expected_shadow(info):
    values = dict(SHADOW_DEFAULTS, **(info or {}))
    t = values["ShadowTime"] - int(values["TZOffset"] * 3600)
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t)
    return {"version": 1, "NorthAngle": float(values["NorthAngle"]), "Longitude": float(values["Longitude"]),
            "Latitude": float(values["Latitude"]), "Date": when.strftime("%Y-%m-%d"),
            "Time": when.strftime("%H:%M:%S")}


def expected_page(scene, shadows, params):
    page = {"version": 1, "id": scene["pid"], "name": scene["name"]}
    if scene.get("use_camera", True):
        page["camera"] = expected_camera(scene.get("camera", {}))
    if shadows:
        env = {"version": 1}
        info = dict(SHADOW_DEFAULTS, **scene.get("shadow_info", {}))
        if scene.get("use_shadow_info", True) and info["DisplayShadows"]:
            for k, v in expected_shadow(scene.get("shadow_info")).items():
                env.setdefault(k, v)
        page["environment"] = env
    if params:
        text = scene.get("attributes", {}).get("ORVEX_LM_PARAMS", {}).get("post_params", "")
        parsed = json.loads(text) if text else None
        if parsed:
            env = page.setdefault("environment", {"version": 1})
            env.setdefault("version", 1)
            for k, v in parsed.items():
                env.setdefault(k, v)
    return page


def same(a, b, where):
    if isinstance(a, dict) and isinstance(b, dict):
        if sorted(a) != sorted(b):
            raise AssertionError(f"{where}: keys {sorted(a)} != {sorted(b)}")
        for k in a:
            same(a[k], b[k], f"{where}.{k}")
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            raise AssertionError(f"{where}: {len(a)} items != {len(b)}")
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{where}[{i}]")
    elif isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        if not math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9):
            raise AssertionError(f"{where}: {a} != {b}")
    elif a != b:
        raise AssertionError(f"{where}: {a!r} != {b!r}")


def main():
    dump, model_file = sys.argv[1], sys.argv[2]
    model = json.load(open(model_file, encoding="utf-8"))
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([dump, model_file, out], check=True)
        scenes_text = json.load(open(os.path.join(out, "scenes.json"), encoding="utf-8"))
        side = json.load(open(os.path.join(out, "side.json"), encoding="utf-8"))
    scenes = model.get("scenes", [])
    same(scenes_text, {"scenes": [expected_page(s, False, True) for s in scenes]}, "scenes text")
    current = {"camera": expected_camera(model.get("camera", {}))}
    if dict(SHADOW_DEFAULTS, **model.get("shadow_info", {}))["DisplayShadows"]:
        current["environment"] = expected_shadow(model.get("shadow_info"))
    same(side, {"version": 1, "generator": "SkpToZizodo", "zizodo_filename": "model.zizodo",
                "scenes": [expected_page(s, True, False) for s in scenes], "current": current}, "side file")
    print(f"{len(scenes)} scenes checked")


if __name__ == "__main__":
    main()
