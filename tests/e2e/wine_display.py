"""Helpers for reading a helper program's JSON report lines, and quiet
streams for processes whose pipes must not reach Wine's services."""

import json
import queue
import subprocess
import threading

QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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
            code = self.process.wait(timeout=60)
            stderr = self.process.stderr.read().decode("utf-8", "replace")
            raise AssertionError(f"the helper ended early with exit code {code}: " +
                                 (stderr or "nothing on stderr (ended from outside, as by its Wine session's end)"))
        return json.loads(line.decode("utf-8"))
