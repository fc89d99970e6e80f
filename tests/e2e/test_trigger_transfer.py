"""Export and import of triggers from files, in a Wine profile: the tray's
two commands run by trigger_transfer_helper.exe with the program's own
database, typing engine and Import Triggers window (driven with xdotool on
Xvfb). The path comes from the command line, or is typed into the native
file dialog with xdotool."""

import json
import re
import sqlite3

from gui_support import (Screenshot, click, close, find_window, geometry, hex_colour, key,
                         type_text, wait_window, WindowTestCase)
from harness import TEST_BIN, BrevoraTestCase, main, wait_for, windows_path

HELPER = TEST_BIN / "trigger_transfer_helper.exe"
ACCENT = hex_colour("#2563EB")
NAME_PATTERN = re.compile(r"^brevora_triggers_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.json$")

# Points inside the Import Triggers window's client area (96 DPI: points are
# pixels), read off screenshots of the window with the stand-in font.
CLEAR_ALL_RADIO = (18, 152)
INTO_EXISTING_RADIO = (18, 183)
SKIP_RADIO = (18, 281)


def events(output):
    return [json.loads(line) for line in output.decode().splitlines() if line.strip()]


def toasts(output):
    return [(e["toast"], e["error"]) for e in events(output) if "toast" in e]


def expected_export(mappings):
    """The exported body as an independent writer makes it: two-space pretty
    JSON, non-ASCII unescaped, no final line break."""
    return json.dumps([{"trigger": t, "replacement": r, "is_sensitive": s} for t, r, s in mappings],
                      indent=2, ensure_ascii=False).encode()


class TransferTestCase(BrevoraTestCase):
    def helper(self, *args, timeout=120):
        result = self.profile.run(*args, exe=HELPER, timeout=timeout)
        # The helper names every failure of its own on stderr.
        said = result.stderr.decode(errors="replace") or (
            "nothing on stderr: ended from outside; running in the prefix: " + ", ".join(self.profile.processes()))
        self.assertEqual(result.returncode, 0, f"trigger_transfer_helper {args[0]}: {said}")
        return result

    def add(self, trigger, replacement, sensitive=False, created_at=None):
        self.helper("add", trigger, replacement, *(["sensitive"] if sensitive else []))
        if created_at is not None:
            connection = sqlite3.connect(str(self.profile.database))
            with connection:
                connection.execute("UPDATE mappings SET created_at = ? WHERE trigger = ?", (created_at, trigger))
            connection.close()

    def stored(self):
        return sorted((e["trigger"], e["replacement"], e["sensitive"]) for e in events(self.helper("list").stdout))

    def write_file(self, name, text):
        path = self.profile.root / name
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return path


class Export(TransferTestCase):
    def test_writes_the_pretty_list_byte_exactly_with_sensitive_in_clear(self):
        self.helper("sign-in")
        rows = [("omw", "On my way!", False, 1000),
                ("sig", 'Best,\n"Ann"\t\\ / \x01 — café 🎉', False, 1001),
                ("pw", "hunter2", True, 1002)]
        for trigger, replacement, sensitive, created in rows:
            self.add(trigger, replacement, sensitive, created)
        out = self.profile.root / "chosen folder" / "triggers.json"
        out.parent.mkdir()
        result = self.helper("export", windows_path(out))

        newest_first = [(t, r, s) for t, r, s, _ in reversed(rows)]
        self.assertEqual(out.read_bytes(), expected_export(newest_first))
        self.assertEqual(sorted(p.name for p in out.parent.iterdir()), ["triggers.json"])

        dialog = [e for e in events(result.stdout) if "dialog" in e]
        self.assertEqual(dialog[0]["dialog"], "Export Triggers")
        self.assertRegex(dialog[0]["proposed"], NAME_PATTERN)
        self.assertEqual(toasts(result.stdout), [
            ("Sensitive triggers will be exported in plaintext. Keep the exported file secure.", False),
            ("Triggers exported to: " + windows_path(out), False)])
        self.assertEqual(events(result.stdout)[-1], {"event": "menu rebuilt"})

    def test_without_the_sign_in_a_sensitive_trigger_stops_the_export(self):
        self.helper("sign-in")
        self.add("pw", "hunter2", True)
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.execute("DELETE FROM auth_tokens")
        connection.close()
        out = self.profile.root / "triggers.json"
        result = self.helper("export", windows_path(out))
        self.assertFalse(out.exists())
        messages = toasts(result.stdout)
        self.assertEqual(len(messages), 2, messages)
        self.assertTrue(messages[1][0].startswith("Failed to export triggers: "), messages)
        self.assertTrue(messages[1][1])
        self.assertIn(messages[1][0].encode() + b"\n", result.stderr)


class ImportWithoutWindow(TransferTestCase):
    def test_files_without_triggers_or_unreadable_never_open_the_window(self):
        cases = [
            ("[]", "No triggers found in file"),
            ('{"mappings": [], "enabled": false}', "No triggers found in file"),
            ('[{"trigger": "a", "replacement": "A"}] extra',
             "Failed to read triggers file: Failed to parse import JSON: expected array of mappings or config object"),
            (b'[{"trigger": "caf\xe9", "replacement": "x"}]', "Failed to read triggers file: Failed to read import file"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                path = self.write_file("in.json", text)
                result = self.helper("import", windows_path(path))
                self.assertEqual(toasts(result.stdout), [(message, True)])
        self.assertEqual(self.stored(), [])

    def test_a_window_that_cannot_open_imports_nothing(self):
        # No display here: the window cannot be made, the answer stays open.
        self.add("omw", "On my way!")
        path = self.write_file("in.json", '[{"trigger": "new", "replacement": "N"}]')
        result = self.helper("import", windows_path(path))
        self.assertEqual(toasts(result.stdout), [])
        self.assertEqual(self.stored(), [("omw", "On my way!", False)])


class ImportDialog(TransferTestCase, WindowTestCase):

    def open_dialog(self, text, shot):
        self.path = self.write_file("import.json", text)
        self.process = self.profile.start("import", windows_path(self.path), exe=HELPER)
        self.wid = wait_window(self.profile, "Import Triggers")
        self.x, self.y, width, height = geometry(self.profile, self.wid)
        self.assertEqual((width, height), (450, 350))
        # The Import button, in the accent colour, is drawn once the first
        # frame is up.
        self.assertTrue(wait_for(lambda: self.button_centre(shot), timeout=60))
        return self.button_centre(shot)

    def button_centre(self, shot):
        picture = Screenshot(self.profile, shot)
        _, _, width, height = geometry(self.profile, self.wid)
        points = [(px, py) for py in range(self.y, self.y + height, 2) for px in range(self.x, self.x + width, 2)
                  if close(picture.pixel(px, py), ACCENT, 6)]
        if len(points) < 200:
            return None
        return sum(p[0] for p in points) // len(points), sum(p[1] for p in points) // len(points)

    def click_at(self, point):
        click(self.profile, self.x + point[0], self.y + point[1])

    def finish(self):
        out, err = self.process.communicate(timeout=120)
        self.assertEqual(self.process.returncode, 0, err.decode(errors="replace"))
        return out

    def test_into_existing_with_skip_keeps_existing_and_adds_the_rest(self):
        self.add("omw", "On my way!", created_at=1000)
        self.add("addr", "123 Main Street", created_at=1001)
        self.open_dialog(json.dumps([{"trigger": "omw", "replacement": "changed"},
                                     {"trigger": "new", "replacement": "N"},
                                     {"trigger": "x2", "replacement": "Y"}]), "import_dialog_open.png")
        self.click_at(INTO_EXISTING_RADIO)
        self.assertTrue(wait_for(lambda: geometry(self.profile, self.wid)[3] == 460, timeout=30),
                        geometry(self.profile, self.wid))
        self.click_at(SKIP_RADIO)
        button = wait_for(lambda: self.button_centre("import_dialog_into_existing.png"), timeout=30)
        click(self.profile, *button)
        out = self.finish()
        self.assertEqual(self.stored(), [("addr", "123 Main Street", False), ("new", "N", False),
                                         ("omw", "On my way!", False), ("x2", "Y", False)])
        self.assertEqual(toasts(out), [("Imported 3 trigger(s) from: " + windows_path(self.path), False)])
        self.assertIn({"event": "triggers reloaded", "lookup": 4}, events(out))
        self.assertIn({"event": "sync requested"}, events(out))

    def test_into_existing_then_back_to_clear_all_replaces_everything(self):
        self.add("omw", "On my way!")
        legacy = {"version": 1, "mappings": [{"trigger": "brb", "replacement": "Be right back"},
                                              {"trigger": "omw", "replacement": "Coming!"}],
                  "enabled": False, "show_popup": False}
        self.open_dialog(json.dumps(legacy), "import_dialog_legacy.png")
        self.click_at(INTO_EXISTING_RADIO)
        self.assertTrue(wait_for(lambda: geometry(self.profile, self.wid)[3] == 460, timeout=30))
        self.click_at(CLEAR_ALL_RADIO)
        self.assertTrue(wait_for(lambda: geometry(self.profile, self.wid)[3] == 350, timeout=30))
        button = wait_for(lambda: self.button_centre("import_dialog_clear_all.png"), timeout=30)
        click(self.profile, *button)
        out = self.finish()
        self.assertEqual(self.stored(), [("brb", "Be right back", False), ("omw", "Coming!", False)])
        self.assertEqual(toasts(out), [("Imported 2 trigger(s) from: " + windows_path(self.path), False)])

    def test_the_file_picked_in_the_open_dialog_is_imported(self):
        self.add("old", "gone after the import")
        self.path = self.write_file("picked.json", json.dumps([{"trigger": "brb", "replacement": "Be right back"},
                                                                {"trigger": "omw", "replacement": "On my way!"}]))
        self.process = self.profile.start("import-dialog", exe=HELPER)
        native = wait_window(self.profile, "Import Triggers")
        key(self.profile, native, "ctrl+a")
        type_text(self.profile, native, windows_path(self.path))
        key(self.profile, native, "Return")

        # The Import Triggers window has the title of the dialog it follows.
        def import_window():
            wid = find_window(self.profile, "Import Triggers", other_than=(native,))
            return wid if wid and geometry(self.profile, wid)[2:] == (450, 350) else None
        self.wid = wait_for(import_window, timeout=60, interval=0.5)
        self.assertTrue(self.wid)
        self.x, self.y, _, _ = geometry(self.profile, self.wid)
        button = wait_for(lambda: self.button_centre("import_dialog_from_open_dialog.png"), timeout=60)
        click(self.profile, *button)
        out = self.finish()
        self.assertEqual(self.stored(), [("brb", "Be right back", False), ("omw", "On my way!", False)])
        self.assertEqual(toasts(out), [("Imported 2 trigger(s) from: " + windows_path(self.path), False)])

    def close_without_importing(self, close_by):
        self.add("omw", "On my way!")
        button = self.open_dialog('[{"trigger": "new", "replacement": "N"}]', f"import_dialog_{close_by}.png")
        if close_by == "cancel":
            click(self.profile, button[0] + 118, button[1])  # beside Import
        else:
            key(self.profile, self.wid, "alt+F4")
        out = self.finish()
        self.assertEqual(toasts(out), [])
        self.assertEqual(events(out)[-1], {"event": "menu rebuilt"})
        self.assertEqual(self.stored(), [("omw", "On my way!", False)])

    def test_entries_that_can_never_work_are_refused_and_named(self):
        self.add("old", "gone after the import")
        entries = [{"trigger": "", "replacement": "no trigger"},
                   {"trigger": "omw", "replacement": "On my way!"},
                   {"trigger": "x" * 101, "replacement": "never matched"},
                   {"trigger": "big", "replacement": "b" * 1_000_000},
                   {"trigger": "bs", "replacement": "a\bb"},
                   {"trigger": "y" * 100, "replacement": "r" * 10_000}]
        button = self.open_dialog(json.dumps(entries), "import_dialog_refused.png")
        click(self.profile, *button)
        out = self.finish()
        self.assertEqual(self.stored(), sorted([("omw", "On my way!", False), ("bs", "a\bb", False),
                                                ("y" * 100, "r" * 10_000, False)]))
        self.assertEqual(toasts(out), [(
            "Imported 3 trigger(s) from: " + windows_path(self.path) + ". Left out 3 entries that can never work: "
            "#1 (trigger cannot be empty); #3 '" + "x" * 20 + "\u2026' (trigger too long: 101 chars (max: 100)); "
            "#4 'big' (replacement too long: 1000000 chars (max: 10000))", False)])

    def test_a_file_of_refused_entries_only_leaves_the_triggers_as_they_were(self):
        self.add("omw", "On my way!")
        self.path = self.write_file("import.json", json.dumps([{"trigger": "", "replacement": "x"}]))
        result = self.helper("import", windows_path(self.path))
        self.assertEqual(toasts(result.stdout), [(
            "No triggers imported from: " + windows_path(self.path) + ". Left out 1 entry that can never work: "
            "#1 (trigger cannot be empty)", True)])
        self.assertEqual(self.stored(), [("omw", "On my way!", False)])

    def test_cancel_imports_nothing(self):
        self.close_without_importing("cancel")

    def test_closing_by_the_frame_imports_nothing(self):
        self.close_without_importing("frame")

class NativeFileDialogs(TransferTestCase):
    """The commands as the tray runs them, the path typed into the native
    dialog."""
    needs_display = True

    def setUp(self):
        super().setUp()

    def run_with_dialog(self, command, title, *keys, path=None):
        process = self.profile.start(command, exe=HELPER)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        wid = wait_window(self.profile, title)
        if path is not None:
            key(self.profile, wid, "ctrl+a")
            type_text(self.profile, wid, windows_path(path))
        key(self.profile, wid, *keys)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err.decode(errors="replace"))
        return out

    def test_export_goes_to_the_path_picked_in_the_save_dialog(self):
        self.add("omw", "On my way!")
        picked = self.profile.root / "picked.json"
        out = self.run_with_dialog("export-dialog", "Export Triggers", "Return", path=picked)
        self.assertEqual(picked.read_bytes(), expected_export([("omw", "On my way!", False)]))
        self.assertEqual(toasts(out), [("Triggers exported to: " + windows_path(picked), False)])

    def test_escape_in_either_dialog_does_nothing(self):
        self.add("omw", "On my way!")
        for command, title in (("export-dialog", "Export Triggers"), ("import-dialog", "Import Triggers")):
            with self.subTest(command=command):
                out = self.run_with_dialog(command, title, "Escape")
                self.assertEqual(events(out), [{"event": "menu rebuilt"}])
        self.assertEqual(self.stored(), [("omw", "On my way!", False)])


if __name__ == "__main__":
    main()
