"""Helpers for end-to-end tests whose windows must sit on the test's Xvfb
screen, and for reading a helper program's JSON report lines.

The profile's Wine services are started before the test has a display; a
desktop made without one is Wine's display-less 1024x768 stand-in, and
windows on it may fail to be created (error 1400). Such tests restart the
services with the display first."""

import json
import queue
import subprocess
import threading

QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def restart_wine_with_display(profile):
    # No pipe of the test may reach the server or the services: they outlive
    # every program and would hold it open.
    subprocess.run(["wineserver", "-k"], env=profile.env, **QUIET)
    subprocess.run(["wineserver", "-w"], env=profile.env, timeout=120, **QUIET)
    subprocess.run(["wineserver", "-p"], env=profile.env, check=True, timeout=120, **QUIET)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=profile.env, timeout=300, **QUIET)


class JsonLines:
    """The JSON lines a running helper prints, read on a thread so that a
    missing line fails the test after a while instead of hanging it."""

    def __init__(self, process):
        self.process = process
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def close(self):
        """After the process has ended: lets the reader finish, closes the pipes."""
        self.thread.join(timeout=30)
        self.process.stdout.close()
        self.process.stderr.close()

    def next(self, timeout=180):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no report line within {timeout} s") from None
        if line is None:
            raise AssertionError("the helper ended early: " + self.process.stderr.read().decode("utf-8", "replace"))
        return json.loads(line.decode("utf-8"))
