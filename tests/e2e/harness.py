"""End-to-end harness: runs the real brevora.exe under Wine, each test in a
copy of a ready Wine prefix, with its own Xvfb display when a window is
needed. Effects are checked from Linux."""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

BREVORA_EXE = Path(os.environ.get("BREVORA_EXE", "build/src/brevora.exe")).resolve()
TEST_BIN = Path(os.environ.get("BREVORA_TEST_BIN", "build/tests")).resolve()
TEMPLATE_PREFIX = Path(os.environ.get("BREVORA_TEMPLATE_PREFIX", Path(__file__).resolve().parents[2] / ".wine-test/template"))


def linux_user():
    return os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()


class Xvfb:
    """A virtual display of the test's own."""

    def __init__(self, size="1280x1024x24"):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class WineProfile:
    """A fresh Windows user profile: a copy of the template prefix."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="brevora-e2e-"))
        self.prefix = self.root / "prefix"
        subprocess.run(["cp", "-a", str(TEMPLATE_PREFIX), str(self.prefix)], check=True)
        self.display = None
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": str(self.prefix), "WINEDEBUG": "-all", "WINEARCH": "win64"})
        self.env.pop("DISPLAY", None)
        # Wine's services inherit the first process's pipes: start them detached.
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @property
    def user_dir(self):
        return self.prefix / "drive_c" / "users" / linux_user()

    @property
    def config_dir(self):
        return self.user_dir / "AppData" / "Roaming" / "Nolmark" / "Brevora" / "config"

    @property
    def temp_dir(self):
        return self.user_dir / "Temp"

    @property
    def database(self):
        return self.config_dir / "config.db"

    def use_display(self, display):
        self.display = display
        self.env["DISPLAY"] = display

    def run(self, *args, timeout=60, env=None, exe=None):
        """Runs brevora.exe (or another program) to its end."""
        run_env = dict(self.env)
        run_env.update(env or {})
        return subprocess.run(["wine", str(exe or BREVORA_EXE), *args], env=run_env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def start(self, *args, env=None, exe=None):
        run_env = dict(self.env)
        run_env.update(env or {})
        return subprocess.Popen(["wine", str(exe or BREVORA_EXE), *args], env=run_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def query(self, sql, params=()):
        """Reads the database from Linux; call after the program has exited."""
        connection = sqlite3.connect(str(self.database))
        try:
            return connection.execute(sql, params).fetchall()
        finally:
            connection.close()

    def settings(self):
        return dict(self.query("SELECT key, value FROM settings"))

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)


class BrevoraTestCase(unittest.TestCase):
    """Gives each test a fresh profile, and a display when `needs_display`."""

    needs_display = False

    def setUp(self):
        self.profile = WineProfile()
        self.addCleanup(self.profile.close)
        if self.needs_display:
            self.xvfb = Xvfb()
            self.addCleanup(self.xvfb.close)
            self.profile.use_display(self.xvfb.display)


def wait_for(predicate, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def main():
    unittest.main(verbosity=2)
