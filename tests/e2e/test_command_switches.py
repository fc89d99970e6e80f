"""brevora.exe as a command-line tool: every switch run as its own process,
with its standard-output line, its "SUCCESS: " or "ERROR: " line, its exit
code and what it changed in config.db, the configuration folder, the
Startup folder or the registry. Windows and native file dialogs are driven
on Xvfb; a dialog is given its path by typing it, as a user would."""

import json
import sqlite3

from gui_support import focus, key, wait_settled, wait_window, wait_window_gone, xdotool
from harness import TEST_BIN, BrevoraTestCase, main, wait_for, windows_path

CONTROL = TEST_BIN / "shell_control_helper.exe"

CLEAR_OUT = ("Before clear:\n\nDeleted all mappings and reset sample triggers flag in transaction\n\n"
             "After clear:\n\nDatabase cleared successfully. You can now re-add your triggers through the triggers "
             "editor.\n")
TEST_EMPTY_OUT = ("Before test:\nCleared all mappings from database\n"
                  "Cleared sample triggers flag - database will stay empty\n\nAfter test:\n\n"
                  "Test completed - database should stay empty on next startup\n")
RESET_OUT = "First run notification flag reset. The notification will show on next launch.\n"
# As xdotool's window search takes it: the title is a regular expression.
PLAINTEXT_TITLE = "Save Plaintext Config Backup \\(\u26a0\ufe0f exposes sensitive data\\)"
RESET_ERR = "SUCCESS: First run notification will be shown on next launch\n"


def program_lines(text):
    """The program's own lines: Wine may add notices of its own ("wine: ...")."""
    return "".join(line for line in text.splitlines(keepends=True) if not line.startswith("wine: "))


def listing(folder):
    """A folder's file names, leaving out the database's own files and the
    dated copies that every load of the configuration keeps."""
    return sorted(p.name for p in folder.iterdir()
                  if not p.name.startswith(("config.db", "config.backup.")))


class SwitchTestCase(BrevoraTestCase):
    def control(self, *args):
        result = self.profile.run(*args, exe=CONTROL, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def run_switch(self, *args):
        result = self.profile.run(*args, timeout=180)
        return (result.returncode, result.stdout.decode(errors="replace"),
                program_lines(result.stderr.decode(errors="replace")))

    def triggers(self):
        return sorted(row[0] for row in self.profile.query("SELECT trigger FROM mappings"))

    def startup_shortcut(self):
        programs = self.profile.user_dir / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs"
        folder = next((p for p in programs.iterdir() if p.name.lower() == "startup"), programs / "Startup")
        return folder / "Brevora.lnk"

    def store_sensitive_row(self, trigger):
        """A sensitive row as the program stores one; nobody is signed in, so
        no key can open it."""
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.execute(
                "INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, "
                "updated_at) VALUES (?, 0, ?, 1, 1700000000, 1700000000)", (trigger, bytes(range(40))))
        connection.close()


class Switches(SwitchTestCase):
    def test_switches_without_windows(self):
        self.control("add-trigger", "omw", "On my way!")
        self.control("add-trigger", "brb", "Be right back")

        def flag_set(name):
            return lambda: self.control("set-setting", name, "true")

        def flag_absent(name):
            return lambda: self.assertNotIn(name, self.profile.settings())

        def triggers_are(expected):
            return lambda: self.assertEqual(self.triggers(), expected)

        def settings_kept():
            self.assertEqual(self.profile.settings().get("enabled"), "true")

        unknown = [(arg, [arg], None, 0, "", f"Unknown argument: {arg}\n", triggers_are(["brb", "omw"]))
                   for arg in ["--DEBUG", "--debug=1", "-debug", "--about-window", "--Clear-Database", "hello"]]
        # name, arguments, preparation, exit code, stdout, stderr, effect
        table = unknown + [
            ("benchmark, later arguments ignored", ["--benchmark", "--clear-database"], None, 0,
             "=== Trigger Lookup Performance Benchmark ===\n"
             "Benchmark temporarily disabled during database migration\n", "", triggers_are(["brb", "omw"])),
            ("show-database", ["--show-database"], None, 0,
             "Debug commands are only available in debug builds\n", "", triggers_are(["brb", "omw"])),
            ("reset-first-run", ["--reset-first-run"], flag_set("first_run_notification_shown"), 0, RESET_OUT,
             RESET_ERR, flag_absent("first_run_notification_shown")),
            ("reset-first-run, never set", ["--reset-first-run"], None, 0, RESET_OUT, RESET_ERR,
             flag_absent("first_run_notification_shown")),
            ("clear-database", ["--clear-database"], flag_set("sample_triggers_initialized"), 0, CLEAR_OUT, "",
             lambda: (triggers_are([])(), flag_absent("sample_triggers_initialized")(), settings_kept())),
            ("clear-database, flag absent", ["--clear-database"],
             lambda: self.control("add-trigger", "x", "y"), 0, CLEAR_OUT, "", triggers_are([])),
            ("test-empty-save", ["--test-empty-save"],
             lambda: (self.control("add-trigger", "ty", "Thank you"), flag_set("sample_triggers_initialized")()),
             0, TEST_EMPTY_OUT, "",
             lambda: (triggers_are([])(), flag_absent("sample_triggers_initialized")(), settings_kept())),
            ("add-startup", ["--add-startup"], None, 0, "Brevora added to Windows startup successfully\n",
             "SUCCESS: Brevora will now start with Windows\n",
             lambda: self.assertTrue(self.startup_shortcut().exists())),
            ("remove-startup", ["--remove-startup"], None, 0, "Brevora removed from Windows startup successfully\n",
             "SUCCESS: Brevora will no longer start with Windows\n",
             lambda: self.assertFalse(self.startup_shortcut().exists())),
        ]
        for name, args, prepare, code, out, err, effect in table:
            with self.subTest(name):
                if prepare:
                    prepare()
                result = self.run_switch(*args)
                self.assertEqual(result, (code, out, err))
                effect()

        # Every start, a switch's too, points brev:// at the running program.
        command = self.profile.run("query", r"HKCU\Software\Classes\brev\shell\open\command", exe="reg")
        self.assertIn(b"brevora.exe", command.stdout.lower())


class SwitchWindows(SwitchTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()

    def start_switch(self, *args):
        self.process = self.profile.start(*args)
        self.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        return self.process

    def finish(self, timeout=120):
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out.decode(errors="replace"), program_lines(err.decode(errors="replace"))

    def choose(self, title, path, confirm_replace=False):
        """Types the whole path into the dialog's file name and accepts; a
        replaced file is confirmed in the dialog's own question box."""
        wid = wait_window(self.profile, title)
        focus(self.profile, wid)
        # Keys reach the file name once the dialog has drawn itself.
        wait_settled(self.profile, wid, "dialog_" + title.replace(" ", "_") + ".png")
        xdotool(self.profile, "key", "--delay", "60", "End", "shift+Home", "BackSpace")
        xdotool(self.profile, "type", "--delay", "40", windows_path(path))
        xdotool(self.profile, "key", "Return")
        if confirm_replace:
            boxes = wait_for(lambda: [box for box in self.windows_named(title) if box != wid], timeout=30)
            self.assertTrue(boxes, "no question about replacing the file")
            wait_settled(self.profile, boxes[0], "question_" + title.replace(" ", "_") + ".png")
            xdotool(self.profile, "key", "Return")
        self.assertTrue(wait_window_gone(self.profile, title), f"the dialog {title!r} stayed open")

    def windows_named(self, title):
        out = xdotool(self.profile, "search", "--onlyvisible", "--name", f"^{title}$", check=False)
        return out.split()

    def cancel(self, title):
        wid = wait_window(self.profile, title)
        key(self.profile, wid, "Escape")

    def test_windows_open_and_close(self):
        # name, switch, window title, keys that close it, stdout
        table = [
            ("about", "--about", "About Brevora", "Escape", "About window closed successfully\n"),
            ("pin setup with no PIN", "--pin-setup", "PIN Setup", "alt+F4", ""),
            ("pin reset", "--pin-reset", "PIN Reset", "alt+F4", ""),
            ("triggers editor", "--triggers-editor", "Triggers", "alt+F4", ""),
        ]
        for name, switch, title, keys, out in table:
            with self.subTest(name):
                self.start_switch(switch)
                key(self.profile, wait_window(self.profile, title), keys)
                code, stdout, stderr = self.finish()
                self.assertEqual((code, stdout), (0, out), stderr)
                self.assertNotIn("ERROR", stderr)

    def test_cancelled_dialogs_change_nothing_and_exit_0(self):
        self.control("add-trigger", "omw", "On my way!")
        before = {folder: listing(folder) for folder in (self.profile.root, self.profile.config_dir)}
        table = [
            ("--backup-encrypted", "Save Encrypted Config Backup", "Encrypted backup cancelled - no file selected\n"),
            ("--backup-plaintext", PLAINTEXT_TITLE,
             "Plaintext backup cancelled - no file selected\n"),
            ("--restore-config", "Restore Config from Backup", "Restore cancelled - no file selected\n"),
        ]
        for switch, title, err in table:
            with self.subTest(switch):
                self.start_switch(switch)
                self.cancel(title)
                self.assertEqual(self.finish(), (0, "", err))
        for folder, names in before.items():
            self.assertEqual(listing(folder), names, folder)
        self.assertEqual(self.triggers(), ["omw"])

    def test_encrypted_backup_is_a_database_copy_with_sealed_replacements(self):
        self.control("add-trigger", "omw", "On my way!")
        self.store_sensitive_row("pw")
        target = self.profile.root / "my backup.db"
        target.write_bytes(b"an older file that is not a database")
        self.start_switch("--backup-encrypted")
        self.choose("Save Encrypted Config Backup", target, confirm_replace=True)
        code, out, err = self.finish()
        message = "Encrypted config backed up successfully to: " + windows_path(target)
        self.assertEqual((code, out), (0, message + "\n"), err)
        self.assertIn("SUCCESS: " + message + "\n", err)
        copy = sqlite3.connect(str(target))
        rows = dict(copy.execute("SELECT trigger, replacement_data FROM mappings").fetchall())
        settings = dict(copy.execute("SELECT key, value FROM settings").fetchall())
        copy.close()
        self.assertIn(rows["omw"], (b"On my way!", "On my way!"))
        self.assertEqual(rows["pw"], bytes(range(40)))
        self.assertEqual(settings, self.profile.settings())
        self.assertFalse(list(self.profile.root.glob("*.partial")))

    def test_plaintext_backup_writes_the_config_only_where_chosen(self):
        self.control("add-trigger", "omw", "On my way!")
        self.control("add-trigger", "addr", "1 Main St\nSpringfield")
        self.control("set-setting", "show_popup", "false")
        target = self.profile.root / "plain.json"
        self.start_switch("--backup-plaintext")
        self.choose(PLAINTEXT_TITLE, target)
        code, out, err = self.finish()
        message = "Plaintext config backed up successfully to: " + windows_path(target)
        self.assertEqual((code, out), (0, message + "\n"), err)
        self.assertIn("SUCCESS: " + message + "\n", err)
        text = target.read_text(encoding="utf-8")
        body = json.loads(text)
        self.assertEqual(list(body), ["version", "mappings", "enabled", "show_popup"])
        self.assertEqual(body["version"], 2)
        self.assertEqual((body["enabled"], body["show_popup"]), (True, False))
        self.assertEqual(sorted((m["trigger"], m["replacement"], m["is_sensitive"]) for m in body["mappings"]),
                         [("addr", "1 Main St\nSpringfield", False), ("omw", "On my way!", False)])
        self.assertTrue(text.startswith('{\n  "version": 2,\n  "mappings": [\n    {\n      "trigger": '), text)

    def test_plaintext_backup_with_a_sealed_trigger_and_no_sign_in_writes_nothing(self):
        self.control("add-trigger", "omw", "On my way!")
        self.store_sensitive_row("pw")
        target = self.profile.root / "plain.json"
        watched = [self.profile.root, self.profile.config_dir, self.profile.temp_dir]
        before = {folder: listing(folder) for folder in watched}
        self.start_switch("--backup-plaintext")
        self.choose(PLAINTEXT_TITLE, target)
        code, out, err = self.finish()
        self.assertEqual((code, out), (1, ""), err)
        self.assertIn("ERROR: Failed to backup plaintext config: ", err)
        self.assertIn("\nError: Failed to backup plaintext config: ", err)
        self.assertFalse(target.exists())
        for folder in watched:
            self.assertEqual(listing(folder), before[folder], folder)

    def write_restore_file(self, body):
        path = self.profile.root / "restore.json"
        path.write_text(json.dumps(body, indent=2), encoding="utf-8")
        return path

    def test_restore_stores_the_switches_and_says_the_triggers_were_not_restored(self):
        self.control("add-trigger", "omw", "On my way!")
        source = self.write_restore_file({"version": 2, "enabled": False, "show_popup": False, "mappings": [
            {"trigger": "a", "replacement": "alpha", "is_sensitive": False},
            {"trigger": "b", "replacement": "beta", "is_sensitive": True}]})
        self.start_switch("--restore-config")
        self.choose("Restore Config from Backup", source)
        code, out, err = self.finish()
        message = ("Config restored successfully from: " + windows_path(source) +
                   "\nChecked 2 mappings; no trigger was restored (use Import Triggers... to add them)")
        self.assertEqual((code, out), (0, message + "\n"), err)
        self.assertIn("SUCCESS: " + message + "\n", err)
        settings = self.profile.settings()
        self.assertEqual((settings["enabled"], settings["show_popup"], settings["version"]), ("false", "false", "2"))
        self.assertEqual(self.triggers(), ["omw"])

    def test_restore_of_a_file_with_a_duplicate_changes_nothing(self):
        self.control("add-trigger", "omw", "On my way!")
        mappings = [{"trigger": f"t{i}", "replacement": "r", "is_sensitive": False} for i in range(6)]
        mappings[2]["trigger"] = mappings[5]["trigger"] = "dup"
        source = self.write_restore_file({"version": 2, "enabled": False, "show_popup": False, "mappings": mappings})
        self.start_switch("--restore-config")
        self.choose("Restore Config from Backup", source)
        code, out, err = self.finish()
        self.assertEqual((code, out), (1, ""), err)
        self.assertIn("ERROR: Failed to restore config: Duplicate trigger 'dup' found in mappings 2 and 5\n", err)
        self.assertEqual(self.profile.settings()["enabled"], "true")
        self.assertEqual(self.triggers(), ["omw"])


if __name__ == "__main__":
    main()
