"""The update check against the fake update service: every decision row,
the exact request, retries of transport failures (waits recorded, not
slept), refusals that are not retried, and the settings a check writes or
leaves alone."""

import json
import time

from harness import BrevoraTestCase, main
from updater_support import FakeUpdateService, Reply, run_helper, settings

EXPECTED_TARGET = "/api/v1/updates/brevora/check?platform=windows&currentVersion=1.0.72&channel=stable&hardwareId="


def stored_form(update):
    """The stored text of `update` as the program writes it."""
    keys = ["version", "downloadUrl", "sha256Checksum", "signatureType", "certificateThumbprint", "gpgSignatureUrl",
            "fileSize", "releaseDate", "changelog", "isCritical", "securityAdvisory", "releaseNotes"]
    full = {k: update.get(k) for k in keys}
    full["isCritical"] = bool(update.get("isCritical", False))
    if full["releaseNotes"] is not None:
        notes = full["releaseNotes"]
        full["releaseNotes"] = {k: notes.get(k) for k in ("features", "bugfixes", "security", "breaking", "deprecated")}
    return json.dumps(full, separators=(",", ":"), ensure_ascii=False)


class UpdateCheck(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.service = FakeUpdateService()
        self.service.__enter__()
        self.addCleanup(self.service.__exit__)

    def check(self):
        result, lines, err = run_helper(self.profile, "check", service=self.service)
        waits = [int(line.split()[1]) for line in lines if line.startswith("WAIT ")]
        return result, waits, err

    def test_each_decision_row_and_the_settings_it_writes(self):
        s = self.service
        update = s.offer("1.0.80", data=b"x", isCritical=True, releaseNotes={"features": ["F"]})
        rows = [
            ("blocked", s.answer(update, blocked=True, force_update=True), "Blocked",
             "Your version (1.0.72) has a critical security vulnerability and cannot be used. Please update immediately.",
             True),
            ("rollback with user text", s.answer(update, force_rollback=True, user_message="Go back"), "ForceRollback",
             "Go back", True),
            ("forced beats maintenance", s.answer(update, force_update=True, maintenance=True), "ForceUpdate",
             "Version 1.0.80 is required to continue using Brevora.", True),
            ("maintenance", s.answer(None, maintenance=True, user_message="ignored", hours=3), "Maintenance",
             "Update service is temporarily unavailable. Please try again later.", False),
            ("available", s.answer(update, available=True), "UpdateAvailable", None, True),
            ("blocked without update", s.answer(None, blocked=True), "NoUpdate", None, False),
            ("nothing", s.answer(None, hours=0), "NoUpdate", None, False),
        ]
        for name, reply, kind, message, offers in rows:
            with self.subTest(name):
                s.answer_check(reply)
                before = int(time.time())
                result, waits, _ = self.check()
                self.assertEqual(result["kind"], kind)
                self.assertEqual(result["message"], message)
                self.assertEqual(waits, [])
                stored = settings(self.profile)
                self.assertGreaterEqual(int(stored["last_update_check_timestamp"]), before - 2)
                hours = json.loads(reply.encoded()[0])["data"]["nextCheckInHours"]
                self.assertEqual(stored["next_update_check_hours"], str(hours))
                self.assertEqual(stored["available_update_info"], stored_form(update) if offers else "")
                if kind in ("Maintenance", "NoUpdate"):
                    self.assertEqual(result["next_check_hours"], hours)

    def test_the_request_is_exactly_the_check_address_with_the_updater_agent(self):
        self.service.answer_check(self.service.answer(None))
        self.check()
        request, = self.service.checks()
        self.assertTrue(request.target.startswith(EXPECTED_TARGET), request.target)
        hardware_id = request.target[len(EXPECTED_TARGET):]
        self.assertRegex(hardware_id, r"^[0-9A-Za-z\-._~%]+$")
        self.assertEqual(request.header("User-Agent"), "Brevora/1.0.72 Updater")
        for absent in ("Authorization", "Origin", "Referer", "Content-Type"):
            self.assertIsNone(request.header(absent), absent)
        self.assertEqual(request.body, b"")

    def test_transport_failures_are_retried_with_growing_waits(self):
        self.service.answer_check(Reply(drop=True))
        result, waits, err = self.check()
        self.assertEqual(waits, [1000, 5000, 15000])
        self.assertEqual(len(self.service.checks()), 4)
        self.assertTrue(result["error"].startswith("Network error: Failed to send update check request: "),
                        result["error"])
        for n in range(1, 5):
            self.assertIn(f"[WARN] [UPDATER] Update check attempt {n} failed (network error): ", err)
        for wait in ("1s", "5s", "15s"):
            self.assertIn(f"[UPDATER] Retrying in {wait}...", err)
        self.assertNotIn("last_update_check_timestamp", settings(self.profile))

        self.service.server.clear()
        self.service.answer_check(Reply(drop=True), self.service.answer(None, hours=5))
        result, waits, _ = self.check()
        self.assertEqual((result["kind"], waits), ("NoUpdate", [1000]))
        self.assertEqual(settings(self.profile)["next_update_check_hours"], "5")

    def test_refusals_are_not_retried_and_change_no_setting(self):
        s = self.service
        cases = [
            (Reply(503, "<html>down</html>"),
             "Update check failed: Update service is temporarily unavailable. Please try again later."),
            (Reply(503, {"success": False, "message": "Back at noon"}), "Update check failed: Back at noon"),
            (Reply(403, {"success": False, "error": "FORBIDDEN"}), "Update check failed: Update check failed: FORBIDDEN"),
            (Reply(401, "no"), "Update check failed: Authentication failed for update service. Please sign in again."),
            (Reply(429, ""),
             "Update check failed: Too many update check requests. Please wait a few minutes and try again."),
            (Reply(418, "tea"), "Update check failed: Update check failed (HTTP 418 I'm a teapot): tea"),
            (Reply(404, "<html>nope</html>"), "Update check failed: Update service endpoint not found"),
            (Reply(200, {"success": False, "data": None}), None),
            (Reply(200, {"success": False, "data": json.loads(s.answer(None).encoded()[0])["data"]}),
             "Update check failed: Update check returned success=false"),
            (Reply(200, "not json"), None),
        ]
        for reply, text in cases:
            with self.subTest(reply.status, body=reply.body):
                s.server.clear()
                s.answer_check(reply)
                before = settings(self.profile)
                result, waits, err = self.check()
                self.assertIn("error", result)
                if text is None:
                    self.assertTrue(result["error"].startswith("JSON error: Failed to parse update check response: "),
                                    result["error"])
                else:
                    self.assertEqual(result["error"], text)
                self.assertEqual((len(s.checks()), waits), (1, []))
                self.assertIn("[UPDATER] Update check returned API error (not retrying): ", err)
                after = settings(self.profile)
                for key in ("last_update_check_timestamp", "next_update_check_hours", "available_update_info"):
                    self.assertEqual(after.get(key), before.get(key), key)

    def test_not_found_with_no_release_is_an_answer_without_update(self):
        self.service.answer_check(Reply(404, {"success": False, "code": "NOT_FOUND"}))
        result, _, err = self.check()
        self.assertEqual((result["kind"], result["next_check_hours"]), ("NoUpdate", 24))
        self.assertIn('[UPDATER] Update check returned 404: {"success": false, "code": "NOT_FOUND"}', err)
        stored = settings(self.profile)
        self.assertEqual((stored["next_update_check_hours"], stored["available_update_info"]), ("24", ""))

    def test_a_skipped_version_is_not_offered_again(self):
        s = self.service
        update = s.offer("1.0.80", data=b"x")
        s.answer_check(s.answer(update, available=True))
        run_helper(self.profile, "skip", "1.0.80")
        run_helper(self.profile, "skip", "1.0.80")
        run_helper(self.profile, "skip", "1.0.81")
        self.assertEqual(settings(self.profile)["skipped_update_versions"], "1.0.80,1.0.81")
        result, _, err = self.check()
        self.assertEqual(result["kind"], "NoUpdate")
        self.assertIn("[UPDATER] Version 1.0.80 was skipped by user", err)
        self.assertEqual(settings(self.profile)["available_update_info"], "")

        # A version offered with a trailing blank is a different text.
        s.answer_check(s.answer(s.offer("1.0.80 ", data=b"x"), available=True))
        self.assertEqual(self.check()[0]["kind"], "UpdateAvailable")


if __name__ == "__main__":
    main()
