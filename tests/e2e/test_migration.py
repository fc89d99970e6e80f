"""The configuration step of start-up in a real profile: a legacy config.json
becomes rows and settings, a corrupt one is moved aside, and dated database
copies are kept five deep. Most cases run the configuration step alone
(config_load_helper.exe, the same library code start-up runs); one runs the
real brevora.exe."""

import json
import os
import re
import sqlite3
import time

from harness import TEST_BIN, BrevoraTestCase, main, wait_for

HELPER = TEST_BIN / "config_load_helper.exe"
STAMP = r"\d{8}_\d{6}"


class ConfigurationStep(BrevoraTestCase):
    def write_legacy(self, body):
        self.profile.config_dir.mkdir(parents=True, exist_ok=True)
        (self.profile.config_dir / "config.json").write_text(body, encoding="utf-8")

    def load(self):
        result = self.profile.run(exe=HELPER)
        stderr = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, stderr)
        return json.loads(result.stdout.decode("utf-8")), stderr

    def rows(self):
        return self.profile.query(
            "SELECT trigger, CAST(replacement_data AS TEXT), is_sensitive, replacement_type, typeof(replacement_data) "
            "FROM mappings ORDER BY trigger")

    def files(self, pattern):
        return sorted(p.name for p in self.profile.config_dir.iterdir() if re.fullmatch(pattern, p.name))

    def test_legacy_file_becomes_rows_and_settings(self):
        body = json.dumps({"version": 1, "enabled": False, "show_popup": False, "mappings": [
            {"trigger": "omw", "replacement": "On my way!"},
            {"trigger": "sig", "replacement": "Grüße,\nAnna 😀", "category": "mail"}]})
        self.write_legacy(body)
        config, stderr = self.load()
        self.assertIn("Found existing JSON config. Migrating to encrypted database...", stderr)
        self.assertIn("Migrated JSON config to encrypted database. Original saved as backup.", stderr)
        self.assertEqual(config["version"], 2)
        self.assertFalse(config["enabled"])
        self.assertEqual(self.rows(), [("omw", "On my way!", 0, 0, "blob"), ("sig", "Grüße,\nAnna 😀", 0, 0, "blob")])
        settings = self.profile.settings()
        self.assertEqual((settings["enabled"], settings["show_popup"], settings["version"]), ("false", "false", "2"))
        self.assertFalse((self.profile.config_dir / "config.json").exists())
        self.assertEqual((self.profile.config_dir / "config.json.backup").read_text(encoding="utf-8"), body)

        # The next start takes the ordinary path: no message, one dated copy.
        config, stderr = self.load()
        self.assertNotIn("Migrating", stderr)
        self.assertEqual(sorted(m["trigger"] for m in config["mappings"]), ["omw", "sig"])
        self.assertEqual(len(self.files(r"config\.backup\." + STAMP + r"\.db")), 1)

    def test_corrupt_file_is_moved_aside_and_defaults_apply(self):
        self.profile.run(exe=HELPER)  # creates the database
        connection = sqlite3.connect(str(self.profile.database))
        connection.execute("UPDATE settings SET value = 'false' WHERE key IN ('enabled', 'show_popup')")
        connection.commit()
        connection.close()
        self.write_legacy('{"mappings": [ {"trigger": "a", "replacement": 1} ]}')

        config, stderr = self.load()
        self.assertIn("JSON config corrupted: invalid type: integer `1`, expected a string at line 1 column 48. "
                      "Creating backup and using defaults.", stderr)
        self.assertTrue(config["enabled"] and config["show_popup"])
        self.assertEqual([m["trigger"] for m in config["mappings"]], ["brev", "omw", "addr"])
        settings = self.profile.settings()
        self.assertEqual((settings["enabled"], settings["show_popup"]), ("true", "true"))
        quarantined = self.files(r"config\.CORRUPTED\." + STAMP + r"\.json")
        self.assertEqual(len(quarantined), 1, list(self.profile.config_dir.iterdir()))
        self.assertFalse((self.profile.config_dir / "config.json").exists())

        # Moved, not copied: the next start leaves the switches alone.
        connection = sqlite3.connect(str(self.profile.database))
        connection.execute("UPDATE settings SET value = 'false' WHERE key = 'enabled'")
        connection.commit()
        connection.close()
        config, stderr = self.load()
        self.assertNotIn("corrupted", stderr)
        self.assertFalse(config["enabled"])

    def test_newer_version_is_migrated_with_a_warning(self):
        self.write_legacy('{"version": 3, "mappings": []}')
        config, stderr = self.load()
        self.assertIn("Warning: Config version 3 is newer than supported version 2. Some features may not work.",
                      stderr)
        self.assertEqual(config["version"], 3)
        self.assertEqual(self.profile.settings()["version"], "2")

    def test_failed_migration_keeps_the_file_and_changes_nothing(self):
        self.write_legacy(json.dumps({"enabled": False, "mappings": [
            {"trigger": "a", "replacement": "1"},
            {"trigger": "pw", "replacement": "secret", "is_sensitive": True}]}))
        config, stderr = self.load()
        self.assertIn("Failed to migrate JSON config: Cannot import sensitive mapping 'pw': User not authenticated",
                      stderr)
        self.assertTrue(config["enabled"])
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.profile.settings()["enabled"], "true")
        self.assertTrue((self.profile.config_dir / "config.json").exists())

    def test_dated_copies_are_kept_five_deep(self):
        self.profile.config_dir.mkdir(parents=True, exist_ok=True)
        now = time.time()
        for day in range(1, 8):
            old = self.profile.config_dir / f"config.backup.2020010{day}_120000.db"
            connection = sqlite3.connect(str(old))
            connection.execute("CREATE TABLE mappings (trigger TEXT)")
            connection.close()
            os.utime(old, (now - (10 - day) * 86400, now - (10 - day) * 86400))
        # Newer than all, but no copy of a database: removed, never counted.
        stub = self.profile.config_dir / "config.backup.20200109_120000.db"
        stub.write_bytes(b"")
        (self.profile.config_dir / "config.backup.keep.txt").write_text("not a copy")

        self.load()
        copies = self.files(r"config\.backup\..*\.db")
        self.assertEqual(len(copies), 5, copies)
        fresh = [name for name in copies if not name.startswith("config.backup.202001")]
        self.assertEqual(len(fresh), 1, copies)
        self.assertEqual(sorted(set(copies) - set(fresh)), [f"config.backup.2020010{d}_120000.db" for d in (4, 5, 6, 7)])
        self.assertTrue((self.profile.config_dir / "config.backup.keep.txt").exists())

        # The fresh copy is a complete database, taken while the log held the data.
        copy = sqlite3.connect(str(self.profile.config_dir / fresh[0]))
        try:
            self.assertEqual(dict(copy.execute("SELECT key, value FROM settings"))["version"], "2")
        finally:
            copy.close()


class RealProgram(BrevoraTestCase):
    needs_display = True

    def test_brevora_migrates_a_legacy_file_at_start(self):
        self.profile.config_dir.mkdir(parents=True, exist_ok=True)
        (self.profile.config_dir / "config.json").write_text(json.dumps(
            {"version": 1, "show_popup": False, "mappings": [{"trigger": "brb", "replacement": "be right back"}]}))
        process = self.profile.start()
        try:
            self.assertTrue(wait_for(lambda: (self.profile.config_dir / "config.json.backup").exists(), timeout=60),
                            "config.json was not migrated")
        finally:
            self.profile.end(process)
        self.assertEqual(self.profile.query("SELECT trigger, CAST(replacement_data AS TEXT) FROM mappings"),
                         [("brb", "be right back")])
        self.assertEqual(self.profile.settings()["show_popup"], "false")
        self.assertFalse((self.profile.config_dir / "config.json").exists())


if __name__ == "__main__":
    main()
