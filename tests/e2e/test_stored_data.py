"""What brevora.exe leaves on disk for the user: the database whole in
config.db after a clean exit, dated backups that survive a lost or empty
database and a full disk, and a start that fails on a damaged, locked or
read-only database told in a message box as well as on the error stream."""

import json
import os
import shutil
import sqlite3
import subprocess

from harness import TEST_BIN, linux_user, main, wait_for
from shell_support import ShellTestCase, windows_path

MESSAGE_BOX = TEST_BIN / "message_box_helper.exe"
DATABASE_LOCK = TEST_BIN / "database_lock_helper.exe"
WINDOW_QUERY = TEST_BIN / "window_query_helper.exe"


def backups(folder):
    return sorted(p for p in folder.iterdir() if p.name.startswith("config.backup.") and p.name.endswith(".db"))


def triggers_in(path):
    """The triggers of a database file read on its own, or None when it is
    not a database that holds a mappings table."""
    try:
        connection = sqlite3.connect("file:%s?immutable=1" % path, uri=True)
        try:
            return sorted(t for (t,) in connection.execute("SELECT trigger FROM mappings"))
        finally:
            connection.close()
    except sqlite3.DatabaseError:
        return None


def write_database(path, triggers, replacement_size=0, wal=False):
    connection = sqlite3.connect(str(path))
    if wal:
        connection.execute("PRAGMA journal_mode=WAL")
    with connection:
        connection.execute("CREATE TABLE mappings (id INTEGER PRIMARY KEY, trigger TEXT NOT NULL UNIQUE, "
                           "replacement_type INTEGER DEFAULT 0, replacement_data BLOB NOT NULL, "
                           "is_sensitive INTEGER DEFAULT 0, created_at INTEGER, updated_at INTEGER)")
        connection.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER)")
        connection.execute("INSERT INTO settings VALUES ('first_run_notification_shown', 'true', 1)")
        for index, trigger in enumerate(triggers):
            connection.execute("INSERT INTO mappings (trigger, replacement_data, created_at, updated_at) "
                               "VALUES (?, CAST(? AS BLOB), ?, ?)",
                               (trigger, ("text of " + trigger).ljust(replacement_size, "."), index, index))
    connection.close()


class StoredDataCase(ShellTestCase):
    def start_and_quit(self, debug=True):
        """One start of the tray program to its main loop and a clean quit."""
        self.start(debug=debug)
        if debug:
            self.wait_log("[STARTUP] Entering main loop")
        else:
            self.wait_tray(timeout=90)
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish()
        self.assertEqual(code, 0, err)
        return err

    def plant_good_backups(self, count=5):
        """`count` backups holding the user's triggers, oldest first."""
        folder = self.profile.config_dir
        folder.mkdir(parents=True, exist_ok=True)
        planted = []
        for n in range(count):
            path = folder / ("config.backup.2026010%d_120000.db" % (n + 1))
            write_database(path, ["omw", "sig", "addr"])
            os.utime(path, (1_700_000_000 + n * 60, 1_700_000_000 + n * 60))
            planted.append(path)
        return planted


class WholeOnExit(StoredDataCase):
    def test_what_the_running_program_wrote_is_in_config_db_alone_after_exit(self):
        self.start_to_main_loop()
        self.assertEqual(self.control("add-trigger", "whole", "in the file itself").returncode, 0)
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish()
        self.assertEqual(code, 0, err)

        wal = self.profile.config_dir / "config.db-wal"
        if wal.exists():
            wal.unlink()
        (self.profile.config_dir / "config.db-shm").unlink(missing_ok=True)
        self.assertEqual(self.profile.query("SELECT trigger FROM mappings"), [("whole",)])
        # Written by the program itself on its way to the main loop.
        self.assertEqual(self.profile.settings().get("first_run_notification_shown"), "true")


class BackupsThatSurvive(StoredDataCase):
    def test_an_empty_database_at_every_start_keeps_the_backups_with_triggers_and_says_so(self):
        planted = self.plant_good_backups()
        database = self.profile.config_dir / "config.db"
        for start in range(6):
            with self.subTest(start=start):
                for name in ("config.db-wal", "config.db-shm"):
                    (self.profile.config_dir / name).unlink(missing_ok=True)
                database.write_bytes(b"")
                (self.profile.config_dir / "debug.log").unlink(missing_ok=True)
                self.start_to_main_loop()
                shown = wait_for(lambda: json.loads(self.profile.run("NolmarkBrevoraToast", exe=WINDOW_QUERY)
                                                    .stdout.decode()).get("visible"), timeout=30, interval=0.3)
                self.assertTrue(shown, "no toast on screen")
                self.assertEqual(self.control("quit").returncode, 0)
                code, _, err = self.finish()
                self.assertEqual(code, 0, err)
                notice = [line for line in self.log().splitlines() if "still holds yours" in line]
                self.assertTrue(notice and planted[-1].name in notice[0], self.log())
        self.assertEqual(backups(self.profile.config_dir), planted)
        for path in planted:
            self.assertEqual(triggers_in(path), ["addr", "omw", "sig"], path.name)


class FullDisk(StoredDataCase):
    """The configuration folder on a 600 KiB disk of its own (needs the right
    to mount; skipped without it)."""

    def setUp(self):
        super().setUp()
        folder = self.profile.config_dir
        folder.mkdir(parents=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=600k", "tmpfs", str(folder)], capture_output=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a folder here: " + done.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", str(folder)])
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=self.profile.env)
        self.filler = folder / "filler"

    def fill_leaving(self, free_bytes):
        """Fills the disk, then gives back `free_bytes`: room for SQLite's
        log and shared-memory files, none for a copy of the database."""
        self.filler.unlink(missing_ok=True)
        try:
            with open(self.filler, "wb") as filler:
                while True:
                    filler.write(b"\0" * 4096)
                    filler.flush()
        except OSError:
            pass
        size = self.filler.stat().st_size
        os.truncate(self.filler, max(0, size - free_bytes))

    def test_starts_on_a_full_disk_leave_no_stubs_and_the_good_backups_survive(self):
        live = [f"t{n:03d}" for n in range(150)]
        write_database(self.profile.config_dir / "config.db", live, replacement_size=1000, wal=True)
        # One start with room to spare completes the schema, so the starts on
        # the full disk have nothing to write but the backup.
        self.start_and_quit(debug=False)
        for made in backups(self.profile.config_dir):
            made.unlink()
        planted = self.plant_good_backups()
        for start in range(6):
            self.fill_leaving(96 * 1024)
            self.start_and_quit(debug=False)
        self.filler.unlink()
        self.start_and_quit(debug=False)

        kept = backups(self.profile.config_dir)
        self.assertEqual(len(kept), 5, [p.name for p in kept])
        self.assertEqual(kept[:4], planted[1:], "the four newest earlier backups survive")
        for path in planted[1:]:
            self.assertEqual(triggers_in(path), ["addr", "omw", "sig"], path.name)
        self.assertEqual(triggers_in(kept[4]), live, "the new backup holds the live triggers")


class StartFailureBox(StoredDataCase):
    """A database that cannot be opened at start: the critical line and exit
    code 3 as before, and a message box that says why."""

    def start_expecting_box(self):
        self.start(debug=False)
        found, _ = self.profile.run_json(self, "Brevora", "90", exe=MESSAGE_BOX)
        self.assertTrue(found["found"], "no message box")
        code, _, err = self.finish(timeout=60)
        self.assertEqual(code, 3, err)
        self.assertRegex(err, r"CRITICAL: Failed to initialize database: Failed to [a-z_ ]+\n")
        return "\n".join(found["texts"])

    def assert_box_names(self, text, reason, backup):
        self.assertIn("Brevora cannot start: its database could not be opened.", text)
        self.assertIn("Reason: " + reason, text)
        self.assertIn("Database: C:\\users\\%s\\AppData\\Roaming\\Nolmark\\Brevora\\config\\config.db" % linux_user(),
                      text)
        self.assertIn("Latest good backup: " + backup.name, text)

    def test_a_damaged_database(self):
        planted = self.plant_good_backups()
        (self.profile.config_dir / "config.db").write_bytes(b"not a database, " * 512)
        text = self.start_expecting_box()
        self.assert_box_names(text, "", planted[-1])
        self.assertIn("file is not a database", text)

    def test_a_database_locked_by_another_program(self):
        planted = self.plant_good_backups()
        write_database(self.profile.config_dir / "config.db", ["omw"], wal=True)
        release = self.profile.root / "release-lock"
        holder = self.profile.start(windows_path(self.profile.config_dir / "config.db"), windows_path(release),
                                    exe=DATABASE_LOCK)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        self.assertEqual(holder.stdout.readline().strip(), b"locked")
        text = self.start_expecting_box()
        release.write_text("")
        self.assertIn("Another program holds the database", text)
        self.assert_box_names(text, "", planted[-1])
        self.assertIn("database is locked", text)

    def test_a_read_only_folder(self):
        planted = self.plant_good_backups()
        write_database(self.profile.config_dir / "config.db", ["omw"], wal=True)
        folder = self.profile.config_dir
        saved = self.profile.root / "saved-config"
        shutil.copytree(folder, saved)
        shutil.rmtree(folder)
        folder.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)], capture_output=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a folder here: " + done.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", str(folder)])
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=self.profile.env)
        for item in saved.iterdir():
            shutil.copy2(item, folder / item.name)
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        text = self.start_expecting_box()
        self.assert_box_names(text, "Failed to ", planted[-1])


class SwitchesThatCannotBeSaved(StoredDataCase):
    """The tray's Enabled and Show Pop-Up through the real dispatcher
    (tray_dispatch_helper.exe), on a database that refuses every change of a
    setting the way a full disk does."""

    def test_a_toggle_that_is_not_saved_says_so_and_stays_as_stored(self):
        self.profile.config_dir.mkdir(parents=True)
        database = self.profile.config_dir / "config.db"
        write_database(database, ["omw"], wal=True)
        connection = sqlite3.connect(str(database))
        with connection:
            connection.execute("INSERT INTO settings VALUES ('enabled', 'true', 1), ('show_popup', 'true', 1)")
            connection.execute("CREATE TRIGGER full_disk BEFORE INSERT ON settings "
                               "WHEN EXISTS (SELECT 1 FROM settings WHERE key = NEW.key AND value IS NOT NEW.value) "
                               "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
        connection.close()
        done = self.profile.run("click:Enabled", "click:ShowPopup", exe=TEST_BIN / "tray_dispatch_helper.exe",
                                timeout=180)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        steps = [json.loads(line) for line in done.stdout.decode().splitlines() if line.startswith("{")]
        enabled, popup = steps
        self.assertEqual((enabled["enabled"], enabled["engine_enabled"]), (True, True))
        self.assertEqual([(t["message"], t["error"]) for t in enabled["toasts"]], [
            ("Enabled was not saved (Failed to set setting: database or disk is full); it stays on.", True)])
        self.assertEqual((popup["show_popup"], popup["engine_show_popup"]), (True, True))
        self.assertEqual([(t["message"], t["error"]) for t in popup["toasts"]], [
            ("Show Pop-Up was not saved (Failed to set setting: database or disk is full); it stays on.", True)])
        settings = self.profile.settings()
        self.assertEqual((settings["enabled"], settings["show_popup"]), ("true", "true"))


if __name__ == "__main__":
    main()
