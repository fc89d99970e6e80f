"""Shared pieces of the updater's end-to-end tests: the helper programs, the
fake update service, the stand-in PowerShell and installer in a profile."""

import json
import os
import shutil
import sys
from pathlib import Path

from gui_support import close, hex_colour
from harness import TEST_BIN, windows_path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_server import Reply  # noqa: E402,F401
from fake_update_service import FakeUpdateService  # noqa: E402,F401

UPDATER_HELPER = TEST_BIN / "updater_helper.exe"
POWERSHELL_STAND_IN = TEST_BIN / "powershell_stand_in_helper.exe"
INSTALLER_STAND_IN = TEST_BIN / "installer_stand_in_helper.exe"
TRAILER = b"\nBREVORA-TEST-SIGNATURE:"
THUMBPRINT = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678"


def run_helper(profile, *args, service=None, env=None, timeout=120):
    """Runs updater_helper.exe; returns (RESULT json, stdout lines, stderr text)."""
    run_env = {"BREVORA_UPDATE_BASE": service.base} if service else {}
    run_env.update(env or {})
    done = profile.run(*[str(a) for a in args], exe=UPDATER_HELPER, env=run_env, timeout=timeout)
    out = done.stdout.decode("utf-8", errors="replace")
    err = done.stderr.decode("utf-8", errors="replace")
    lines = out.splitlines()
    results = [json.loads(line[len("RESULT "):]) for line in lines if line.startswith("RESULT ")]
    if not results:
        raise AssertionError(f"helper printed no result (exit {done.returncode}):\n{out}\n{err}")
    return results[-1], lines, err


def write_json(profile, name, value):
    path = profile.root / name
    path.write_text(json.dumps(value), encoding="utf-8")
    return windows_path(path)


def signed_installer(status="Valid", thumbprint=THUMBPRINT):
    """The stand-in installer's bytes with a signature trailer (None: unsigned)."""
    data = INSTALLER_STAND_IN.read_bytes()
    if status is None:
        return data
    trailer = status + (":" + thumbprint if thumbprint else "")
    return data + TRAILER + trailer.encode("ascii") + b"\n"


def install_powershell(profile):
    """Puts the stand-in where the system's Windows PowerShell lives; returns
    the Linux path of the file it logs its calls to."""
    target = profile.prefix / "drive_c" / "windows" / "system32" / "WindowsPowerShell" / "v1.0" / "powershell.exe"
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(POWERSHELL_STAND_IN, target)
    return profile.root / "powershell_calls.txt"


def powershell_env(profile, fail=None):
    env = {"BREVORA_TEST_POWERSHELL_LOG": windows_path(profile.root / "powershell_calls.txt")}
    if fail:
        env["BREVORA_TEST_POWERSHELL_FAIL"] = fail
    return env


def powershell_calls(profile):
    path = profile.root / "powershell_calls.txt"
    return path.read_text(encoding="utf-8").splitlines() if path.exists() else []


def installer_runs(profile):
    path = profile.temp_dir / "brevora_installer_runs.txt"
    return path.read_text(encoding="utf-8", errors="replace").splitlines() if path.exists() else []


def downloaded_files(profile):
    return sorted(p.name for p in profile.temp_dir.glob("brevora_update_*")) if profile.temp_dir.exists() else []


def settings(profile):
    return profile.settings() if profile.database.exists() else {}


ACCENT = hex_colour("#2563EB")
DANGER = hex_colour("#DC2626")


def button_row(shot, x, y, w, h, fill):
    """(top, bottom, [(left, right), ...]) of the buttons in the row of the
    button filled with `fill`, found from their accent fills and outlines."""
    rows = [py for py in range(y + h // 3, y + h) if shot.count(x, py, w, 1, fill, tolerance=40) > 30]
    if not rows:
        return None
    top, bottom = rows[0], rows[0]
    while bottom + 1 in rows:
        bottom += 1
    runs = []
    scan = top + (bottom - top) // 2
    probe = list(range(top - 2, top + 3))
    px = x
    while px < x + w:
        hit = any(close(shot.pixel(px, py), ACCENT, 60) or close(shot.pixel(px, py), DANGER, 60) for py in probe)
        if hit:
            start = px
            while px < x + w and any(close(shot.pixel(px, py), ACCENT, 60) or close(shot.pixel(px, py), DANGER, 60)
                                     for py in probe):
                px += 1
            if px - start > 20:
                runs.append((start, px - 1))
        px += 1
    return top, bottom, scan, runs
