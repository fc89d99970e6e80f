"""The database as brevora.exe leaves it in a fresh profile."""

import sqlite3

from harness import TEST_BIN, main
from gui_support import wait_window
from shell_support import ShellTestCase

EXPECTED_COLUMNS = {
    "mappings": [
        "id INTEGER PRIMARY KEY", "trigger TEXT NOT NULL UNIQUE", "replacement_type INTEGER DEFAULT 0",
        "replacement_data BLOB NOT NULL", "is_sensitive INTEGER DEFAULT 0", "created_at INTEGER",
        "updated_at INTEGER"],
    "settings": ["key TEXT PRIMARY KEY", "value TEXT NOT NULL", "updated_at INTEGER"],
    "pin_auth": [
        "id INTEGER PRIMARY KEY AUTOINCREMENT", "pin_hash BLOB NOT NULL", "salt BLOB NOT NULL",
        "created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))",
        "updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))"],
    "auth_tokens": [
        "id INTEGER PRIMARY KEY AUTOINCREMENT", "id_token TEXT NOT NULL", "refresh_token TEXT NOT NULL DEFAULT ''",
        "email TEXT NOT NULL", "uid TEXT NOT NULL", "expires_at INTEGER NOT NULL", "hardware_id TEXT NOT NULL",
        "last_validation_at INTEGER", "last_refresh_at INTEGER",
        "created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))",
        "updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))"],
}

OLD_SCHEMA = """
CREATE TABLE mappings (id INTEGER PRIMARY KEY, trigger TEXT NOT NULL UNIQUE, replacement_data BLOB NOT NULL,
                       is_sensitive INTEGER DEFAULT 0, created_at INTEGER, updated_at INTEGER);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER);
CREATE TABLE auth_tokens (id INTEGER PRIMARY KEY AUTOINCREMENT, id_token TEXT NOT NULL, email TEXT NOT NULL,
                          uid TEXT NOT NULL, expires_at INTEGER NOT NULL, hardware_id TEXT NOT NULL,
                          created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
                          updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));
INSERT INTO mappings (trigger, replacement_data, is_sensitive, created_at, updated_at)
  VALUES ('omw', CAST('on my way' AS BLOB), 0, 100, 200);
INSERT INTO auth_tokens (id_token, email, uid, expires_at, hardware_id) VALUES ('ab', 'a@b.c', 'u1', 5, 'hw');
INSERT INTO settings VALUES ('enabled', 'false', 1), ('show_popup', 'false', 1), ('version', '1', 1),
                            ('export_reminder_shown', 'true', 1);
"""


def column_definitions(sql):
    body = sql[sql.index("(") + 1:sql.rindex(")")]
    columns, depth, current = [], 0, ""
    for ch in body:
        if ch == "," and depth == 0:
            columns.append(current.strip())
            current = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        current += ch
    columns.append(current.strip())
    return columns


class FreshProfile(ShellTestCase):
    def run_and_quit(self, *args):
        """Starts the tray program, lets it reach its main loop and quits it."""
        self.start_to_main_loop(*args)
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish()
        self.assertEqual(code, 0, err)

    def test_first_start_creates_schema_and_defaults(self):
        self.run_and_quit()
        self.assertTrue(self.profile.database.exists())
        for table, expected in EXPECTED_COLUMNS.items():
            (sql,), = self.profile.query("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", (table,))
            self.assertEqual(column_definitions(sql), expected, table)
        self.assertEqual(self.profile.query("PRAGMA journal_mode"), [("wal",)])
        settings = self.profile.settings()
        self.assertEqual(
            {k: settings[k] for k in ("enabled", "show_popup", "version", "export_reminder_shown")},
            {"enabled": "true", "show_popup": "true", "version": "2", "export_reminder_shown": "false"})

    def write_old_database(self):
        self.profile.config_dir.mkdir(parents=True)
        connection = sqlite3.connect(str(self.profile.database))
        connection.executescript(OLD_SCHEMA)
        connection.close()

    def test_old_schema_gains_columns_and_keeps_values(self):
        self.write_old_database()
        self.run_and_quit()
        self.assertEqual(self.profile.query("SELECT trigger, CAST(replacement_data AS TEXT), replacement_type, "
                                            "created_at, updated_at FROM mappings"),
                         [("omw", "on my way", 0, 100, 200)])
        self.assertEqual(self.profile.query("SELECT id_token, refresh_token, last_validation_at, last_refresh_at "
                                            "FROM auth_tokens"), [("ab", "", None, None)])
        settings = self.profile.settings()
        self.assertEqual((settings["enabled"], settings["show_popup"], settings["version"]), ("false", "false", "1"))
        self.assertEqual(settings["export_reminder_shown"], "false")

    def test_triggers_editor_start_keeps_export_reminder(self):
        self.write_old_database()
        # The editor opens after the database; once its window shows, the
        # reset would have happened.
        self.start("--triggers-editor", debug=False)
        wait_window(self.profile, "Triggers")
        self.running.kill()
        self.running.wait(timeout=30)
        self.assertEqual(self.profile.settings()["export_reminder_shown"], "true")

    def test_failed_initialisation_is_critical(self):
        # A folder where the database file should be cannot be opened.
        (self.profile.database).mkdir(parents=True)
        self.start(debug=False)
        # On a desktop the reason is also shown in a message box.
        box, _ = self.profile.run_json(self, "Brevora", "90", exe=TEST_BIN / "message_box_helper.exe")
        self.assertTrue(box["found"], "no message box")
        self.assertIn("Reason: Failed to open database: ", "\n".join(box["texts"]))
        code, _, err = self.finish()
        self.assertEqual(code, 3)
        self.assertIn("CRITICAL: Failed to initialize database: Failed to open database\n", err)


if __name__ == "__main__":
    main()
