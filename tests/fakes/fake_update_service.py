"""A fake of the maker's update service on 127.0.0.1, built on FakeServer.

It answers the update check with any kind of answer, records the status
reports, and serves installer files in the ways a download can go wrong:

    with FakeUpdateService() as service:
        service.answer_check(service.answer(force_update=True, update=service.offer("1.0.80")))
        service.serve_installer("/files/setup.exe", data, mode="good")
        ... run the program with BREVORA_UPDATE_BASE=service.base ...
        service.reports()  -> the JSON bodies of the status reports, in order

Installer modes: "good" (the bytes with their exact length), "truncated" (the full length announced,
10 bytes fewer sent, then the connection closed), "wrong_size" (a length
1000 bytes larger than the file announced, the file sent, then closed),
"endless" (the bytes, then zeros without end, no length announced) and
"endless_slow" (the same, 4 KiB every 0.2 s); the server's `open_streams` counts those
still being sent.
"""

import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_server import FakeServer, Reply  # noqa: E402

CHECK_PATH = "/api/v1/updates/brevora/check"
REPORT_PATH = "/api/v1/updates/brevora/report"


class FakeUpdateService:
    def __init__(self):
        self.server = FakeServer()
        self.server.route("POST", REPORT_PATH, Reply(200, {"success": True, "data": {"eventId": "e1", "recorded": True}}))

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc):
        self.server.stop()

    @property
    def base(self):
        return self.server.url + "/api/v1"

    # ----------------------------------------------------------- answers

    def offer(self, version="1.0.80", url=None, data=b"", signature_type="authenticode", thumbprint=None, **extra):
        """An update record for `data` with its real SHA-256."""
        update = {
            "version": version,
            "downloadUrl": url or self.server.url + "/files/setup.exe",
            "sha256Checksum": hashlib.sha256(data).hexdigest(),
            "signatureType": signature_type,
            "certificateThumbprint": thumbprint,
            "fileSize": len(data),
            "releaseDate": "2025-06-01T10:00:00Z",
            "changelog": "Fixes and improvements",
        }
        update.update(extra)
        return update

    @staticmethod
    def answer(update=None, available=False, force_update=False, force_rollback=False, blocked=False,
               maintenance=False, maintenance_message=None, user_message=None, hours=12, **extra):
        data = {
            "updateAvailable": available, "forceUpdate": force_update, "forceRollback": force_rollback,
            "currentVersionBlocked": blocked, "maintenanceMode": maintenance, "nextCheckInHours": hours,
            "currentVersion": "1.0.72", "latestVersion": update["version"] if update else "1.0.72",
        }
        if maintenance_message is not None:
            data["maintenanceMessage"] = maintenance_message
        if user_message is not None:
            data["userMessage"] = user_message
        if update is not None:
            data["update"] = update
        data.update(extra)
        return Reply(200, {"success": True, "data": data, "requestId": "req-1"})

    def answer_check(self, *replies):
        """The replies to successive checks (the last one repeats)."""
        self.server.route("GET", CHECK_PATH, *replies)

    # ------------------------------------------------------------ installers

    def serve_installer(self, path, data, mode="good", status=200):
        if mode == "good":
            reply = Reply(status, data, headers=[("Content-Type", "application/octet-stream")])
        elif mode == "truncated":
            reply = Reply(status, data[:-10], headers=[("Content-Length", str(len(data))), ("Connection", "close")])
        elif mode == "wrong_size":
            reply = Reply(status, data, headers=[("Content-Length", str(len(data) + 1000)), ("Connection", "close")])
        elif mode in ("endless", "endless_slow"):
            reply = lambda request: Reply(status, headers=[("Content-Type", "application/octet-stream")],
                                          stream=self._endless(data, mode == "endless_slow"))
        else:
            raise ValueError(mode)
        self.server.route("GET", path, reply)

    @staticmethod
    def _endless(data, slow):
        pieces = iter([data])
        filler = b"\0" * (4096 if slow else 65536)

        def next_piece():
            first = next(pieces, None)
            if first is not None:
                return first
            if slow:
                time.sleep(0.2)
            return filler
        return next_piece

    # ------------------------------------------------------------ recording

    def checks(self):
        return self.server.requests_to("GET", CHECK_PATH)

    def report_requests(self):
        return self.server.requests_to("POST", REPORT_PATH)

    def reports(self):
        return [r.json() for r in self.report_requests()]

    def wait_for_reports(self, count, timeout=30.0):
        return [r.json() for r in self.server.wait_for_requests(count, timeout=timeout, method="POST", path=REPORT_PATH)]

