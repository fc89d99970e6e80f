"""Download, verification and installation against the fake update service,
with a stand-in PowerShell that answers Get-AuthenticodeSignature and a
stand-in installer that records each run. Each failure gives its text,
deletes the download and runs nothing; a good file is started through
cmd.exe once and reported as installed. The status reports are checked
whole."""

import re

from harness import BrevoraTestCase, linux_user, main
from updater_support import (THUMBPRINT, FakeUpdateService, Reply, downloaded_files, install_powershell,
                             installer_runs, powershell_calls, powershell_env, run_helper, signed_installer,
                             write_json)

BASE_KEYS = {"fromVersion": "1.0.72", "toVersion": "1.0.80", "platform": "windows", "channel": "stable"}


class UpdateInstall(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.service = FakeUpdateService()
        self.service.__enter__()
        self.addCleanup(self.service.__exit__)
        install_powershell(self.profile)

    def run_with(self, command, update, fail=None, serve=None, mode="good", version_path="/files/setup.exe"):
        data = serve if serve is not None else signed_installer()
        self.service.serve_installer(version_path, data, mode=mode)
        file = write_json(self.profile, "update.json", update)
        return run_helper(self.profile, command, file, service=self.service, env=powershell_env(self.profile, fail))

    def assert_report(self, report, status, **fields):
        self.assertTrue(re.fullmatch(r"[0-9A-Za-z\-]+", report.pop("hardwareId", "")), "hardware id")
        durations = {k: report.pop(k) for k in ("downloadDurationMs", "verificationDurationMs") if k in report}
        for value in durations.values():
            self.assertIsInstance(value, int)
            self.assertGreaterEqual(value, 0)
        self.assertEqual(sorted(durations), sorted(fields.pop("durations", [])))
        self.assertEqual(report, {**BASE_KEYS, "status": status, **fields})

    def test_a_good_installer_is_verified_started_once_and_reported(self):
        data = signed_installer()
        update = self.service.offer("1.0.80", data=data, thumbprint=THUMBPRINT.lower())
        result, _, err = self.run_with("install", update)
        self.assertEqual(result, {"ok": True}, err)

        reports = self.service.wait_for_reports(4)
        self.assertEqual([r["status"] for r in reports], ["started", "downloaded", "verified", "installed"])
        self.assert_report(reports[0], "started")
        self.assert_report(reports[1], "downloaded", durations=["downloadDurationMs"])
        self.assert_report(reports[2], "verified", durations=["downloadDurationMs", "verificationDurationMs"])
        self.assert_report(reports[3], "installed")
        request = self.service.report_requests()[0]
        self.assertEqual(request.header("Origin"), "https://brevora.app")
        self.assertEqual(request.header("Referer"), "https://brevora.app/")
        self.assertEqual(request.header("Content-Type"), "application/json")
        self.assertEqual(request.header("User-Agent"), "Brevora/1.0.72 Updater")
        self.assertNotIn(" ", request.text(), "compact JSON")

        # Both signature questions went to PowerShell by full path, the path
        # quoted as a PowerShell literal.
        calls = powershell_calls(self.profile)
        self.assertEqual(len(calls), 2, calls)
        self.assertRegex(calls[0], r"^-NoProfile \| -Command \| \(Get-AuthenticodeSignature -LiteralPath "
                                   r"'C:\\users\\[^\\]+\\Temp\\brevora_update_\d+_Brevora-1\.0\.80-setup\.exe'\)\.Status$")
        self.assertTrue(calls[1].endswith(").SignerCertificate.Thumbprint"), calls[1])

        downloads = downloaded_files(self.profile)
        self.assertEqual(len(downloads), 1)
        self.assertTrue(wait_lines(self, lambda: installer_runs(self.profile), 1))
        runs = installer_runs(self.profile)
        self.assertEqual(len(runs), 1, runs)
        self.assertIn(downloads[0], runs[0])
        self.assertIn("[UPDATER] Launching installer interactively: C:\\users\\", err)

    def test_each_failed_check_refuses_deletes_and_runs_nothing(self):
        good = signed_installer()
        s = self.service
        cases = [
            ("checksum", dict(data=b"other bytes", fileSize=len(good)), None, good, "good",
             lambda u: f"Checksum mismatch: expected {u['sha256Checksum']}, got ", "checksum_mismatch"),
            ("unsigned", dict(data=signed_installer(None)), None, signed_installer(None), "good",
             "Signature verification failed: Authenticode signature verification failed", "signature_invalid"),
            ("wrongly signed", dict(data=signed_installer("HashMismatch")), None, signed_installer("HashMismatch"),
             "good", "Signature verification failed: Authenticode signature verification failed",
             "signature_invalid"),
            ("signature type none", dict(data=good, signature_type="none"), None, good, "good",
             "Signature verification failed: The installer is not signed", "signature_invalid"),
            ("unknown signature type", dict(data=good, signature_type="Authenticode"), None, good, "good",
             "Signature verification failed: Unknown signature type: Authenticode", "signature_invalid"),
            ("status query fails", dict(data=good), "status", good, "good",
             "Signature verification failed: Authenticode signature verification failed", "signature_invalid"),
            ("other certificate", dict(data=good, thumbprint="FFFF"), None, good, "good",
             f"Certificate mismatch: expected FFFF, got {THUMBPRINT}", "certificate_mismatch"),
            ("thumbprint query fails", dict(data=good, thumbprint=THUMBPRINT), "thumbprint", good, "good",
             "Signature verification failed: Could not extract certificate thumbprint", "signature_invalid"),
        ]
        for name, offer, fail, served, mode, text, code in cases:
            with self.subTest(name):
                s.server.clear()
                update = s.offer("1.0.80", **offer)
                result, _, err = self.run_with("download", update, fail=fail, serve=served, mode=mode)
                expected = text(update) if callable(text) else text
                self.assertTrue(result.get("error", "").startswith(expected), (result, err))
                self.assertEqual(downloaded_files(self.profile), [], "the download is deleted")
                reports = s.wait_for_reports(3)
                self.assertEqual([r["status"] for r in reports], ["started", "downloaded", "failed"])
                self.assertEqual(reports[2]["errorCode"], code)
                self.assertEqual(reports[2]["errorMessage"], result["error"])
                self.assertIn("downloadDurationMs", reports[2])
                self.assertNotIn("verificationDurationMs", reports[2])
        self.assertEqual(installer_runs(self.profile), [])

    def test_short_bodies_and_refused_downloads(self):
        good = signed_installer()
        n = len(good)
        s = self.service
        cases = [
            ("truncated", "truncated", f"Download failed: Download incomplete: received {n - 10} bytes, expected {n} bytes"),
            ("wrong size", "wrong_size",
             f"Download failed: Download incomplete: received {n} bytes, expected {n + 1000} bytes"),
        ]
        for name, mode, text in cases:
            with self.subTest(name):
                s.server.clear()
                result, _, err = self.run_with("download", s.offer("1.0.80", data=good), mode=mode)
                self.assertEqual(result.get("error"), text, err)
                self.assertEqual(downloaded_files(self.profile), [])
                self.assertEqual([r["status"] for r in s.wait_for_reports(1)], ["started"])
                self.assertEqual(powershell_calls(self.profile), [])

        for status, body, text in [
            (404, "gone", "Download failed: Update file not found. The update may have been removed or the URL is invalid."),
            (418, "short and stout", "Download failed: Download failed (HTTP 418 I'm a teapot): short and stout"),
            (503, "", "Download failed: Download server is temporarily unavailable. Please try again later."),
        ]:
            with self.subTest(status):
                s.server.clear()
                s.server.route("GET", "/files/missing.exe", Reply(status, body))
                update = s.offer("1.0.80", url=s.server.url + "/files/missing.exe", data=good)
                result, _, _ = run_helper(self.profile, "download", write_json(self.profile, "u.json", update),
                                          service=s)
                self.assertEqual(result.get("error"), text)
                self.assertEqual([r["status"] for r in s.wait_for_reports(1)], ["started"])
        self.assertEqual(installer_runs(self.profile), [])

    def test_refused_or_unreadable_reports_do_not_stop_the_update(self):
        s = self.service
        s.server.route("POST", "/api/v1/updates/brevora/report", Reply(500, "oops"), Reply(200, "not json"),
                       Reply(200, {"data": None}), Reply(200, {"success": True}))
        data = signed_installer()
        result, _, err = self.run_with("install", s.offer("1.0.80", data=data))
        self.assertEqual(result, {"ok": True}, err)
        self.assertIn("[WARN] [UPDATER] Failed to report update status: HTTP 500 Internal Server Error - oops", err)
        self.assertEqual(err.count("[WARN] [UPDATER] Failed to parse update report response: "), 2, err)
        self.assertIn("[UPDATER] Reporting update status: 1.0.72 -> 1.0.80 (installed)", err)
        self.assertTrue(wait_lines(self, lambda: installer_runs(self.profile), 1))

    def test_progress_reaches_the_total(self):
        data = signed_installer() + b"\0" * 3_000_000 + b"\nBREVORA-TEST-SIGNATURE:Valid\n"
        result, _, _ = self.run_with("download", self.service.offer("1.0.80", data=data), serve=data)
        self.assertIn("path", result, result)
        self.assertGreaterEqual(result["progress_calls"], 1)
        self.assertEqual(result["last_progress"], [len(data), len(data)])

    def test_a_hostile_version_gives_a_safe_name_in_the_temporary_folder(self):
        data = signed_installer()
        version = "..\\..\\1.0.80' & calc & $(x) %TEMP%"
        update = self.service.offer(version, data=data)
        result, _, err = self.run_with("install", update)
        self.assertEqual(result, {"ok": True}, err)
        downloads = downloaded_files(self.profile)
        self.assertEqual(len(downloads), 1)
        self.assertRegex(downloads[0], r"^brevora_update_\d+_Brevora-\.\._\.\._1\.0\.80____calc_____x___TEMP_-setup\.exe$")
        self.assertTrue(wait_lines(self, lambda: installer_runs(self.profile), 1))
        self.assertIn(downloads[0], installer_runs(self.profile)[0])

    def test_a_temporary_folder_with_a_quote_and_a_blank(self):
        folder = "O'Brien dir"
        for name in ("TEMP", "TMP"):
            self.profile.set_registry_value("HKCU\\Environment", name,
                                            "C:\\users\\" + linux_user() + "\\Temp\\" + folder)
        (self.profile.temp_dir / folder).mkdir(parents=True)
        self.profile.restart_session()
        data = signed_installer()
        result, _, err = self.run_with("install", self.service.offer("1.0.80", data=data))
        self.assertEqual(result, {"ok": True}, err)
        calls = powershell_calls(self.profile)
        self.assertIn("-LiteralPath 'C:\\users\\" + linux_user() + "\\Temp\\O''Brien dir\\brevora_update_", calls[0])
        self.assertTrue(wait_lines(self, lambda: installer_runs_in(self.profile, folder), 1))
        self.assertIn("O'Brien dir", installer_runs_in(self.profile, folder)[0])

    def test_without_powershell_the_installer_is_refused(self):
        ps = self.profile.prefix / "drive_c" / "windows" / "system32" / "WindowsPowerShell" / "v1.0" / "powershell.exe"
        ps.unlink()
        data = signed_installer()
        result, _, _ = self.run_with("install", self.service.offer("1.0.80", data=data))
        self.assertEqual(result["error"], "Failed to download and verify update")
        self.assertIn("Signature verification failed: Failed to run PowerShell for signature verification: ",
                      result["full"])
        self.assertEqual(downloaded_files(self.profile), [])
        self.assertEqual(installer_runs(self.profile), [])


def installer_runs_in(profile, folder):
    path = profile.temp_dir / folder / "brevora_installer_runs.txt"
    return path.read_text(encoding="utf-8", errors="replace").splitlines() if path.exists() else []


def wait_lines(test, read, count, timeout=30):
    from harness import wait_for
    return wait_for(lambda: len(read()) >= count, timeout=timeout)


if __name__ == "__main__":
    main()
