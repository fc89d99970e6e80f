"""The triggers editor (brevora.exe --triggers-editor on Xvfb, driven with
xdotool) signed in against the fake Firestore, together with the two-way
sync (sync_helper.exe) on the same profile: what the editor's cloud pull and
its Save do to work the user did elsewhere or that a sync brought in.

- A local edit newer than its cloud copy, and a trigger deleted here whose
  deletion has not reached the cloud yet: opening the editor and its Cancel
  keep both as they are, and the next sync sends them to the cloud.
- A sync that pulls another device's new trigger while the editor is open:
  the editor's Save with one edit keeps that trigger here and in the cloud."""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from gui_support import Screenshot, geometry, key, type_text, wait_window, wait_window_gone  # noqa: E402
from harness import main  # noqa: E402
from shell_support import UNREACHABLE  # noqa: E402
from test_cloud_sync import MAPPINGS, Device, cloud_fields  # noqa: E402
from test_triggers_editor import ACTIONS_X, CANCEL, FIRST_ROW_Y, REPLACEMENT_X, ROW_HEIGHT, SAVE  # noqa: E402
from test_triggers_editor import EditorTestCase  # noqa: E402

DAY = 86400
# A displayed row's Edit button, left of its Delete.
EDIT_X = 455


class EditorWithCloud(EditorTestCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeFirestore(tokens=("test-id-token",))
        self.fake.__enter__()
        self.addCleanup(self.fake.__exit__)
        self.device = Device(self, self.profile, self.fake)
        self.device.sign_in()
        # The editor reaches the fake Firestore; the device registration of
        # the sync its Save asks for fails at once.
        self.editor_env = {"BREVORA_FIRESTORE_BASE": self.fake.base, "BREVORA_API_BASE": UNREACHABLE,
                           "BREVORA_SECURE_TOKEN_BASE": UNREACHABLE}

    def cloud(self):
        return {i: self.fake.fields(MAPPINGS + "/" + i)["replacement_plaintext"]["stringValue"]
                for i in self.fake.ids(MAPPINGS)}

    def open_editor(self):
        self.process = self.profile.start("--triggers-editor", env=self.editor_env)
        wid = wait_window(self.profile, "Triggers", timeout=120, process=self.process)
        x, y, _, _ = geometry(self.profile, wid)
        return wid, (x, y)

    def close_with(self, wid, origin, button):
        self.click_at(wid, origin, button)
        self.assertTrue(wait_window_gone(self.profile, "Triggers", timeout=60))
        code, _, err = self.finish(timeout=120)
        self.assertEqual(code, 0, err)

    def synced_start(self, *triggers):
        """The triggers written long ago here, then one clean sync: the cloud
        holds them and this device's record names them."""
        old = int(time.time()) - 40 * DAY
        for trigger, text in triggers:
            self.device.add(trigger, text, old)
        result = self.device.sync()
        self.assertEqual(result["status"], "success", result)
        self.assertEqual(self.cloud(), dict(triggers))

    def test_opening_and_cancel_keep_a_newer_local_edit_and_a_local_deletion(self):
        self.synced_start(("mine", "first text"), ("gone", "deleted here"), ("calm", "unchanged"))
        now = int(time.time())
        # The cloud copy of mine is 30 days old; it was edited here 10 s ago.
        self.fake.put(MAPPINGS + "/mine", cloud_fields("mine", "30-day-old cloud copy", now - 30 * DAY))
        self.device.edit("mine", "edited here", now - 10)
        # Deleted here; the sync that deletes it in the cloud has not run yet.
        self.device.execute("DELETE FROM mappings WHERE trigger = 'gone'")
        # Another device's new trigger: the pull adds it.
        self.fake.put(MAPPINGS + "/theirs", cloud_fields("theirs", "from another device", now - 60))

        wid, origin = self.open_editor()
        Screenshot(self.profile, "editor_cloud_opened.png")
        # The window opens once the load's pull is done.
        self.assertEqual(self.device.local(), {"mine": "edited here", "calm": "unchanged",
                                               "theirs": "from another device"})
        self.close_with(wid, origin, CANCEL)  # Cancel pulls once more
        self.assertEqual(self.device.local(), {"mine": "edited here", "calm": "unchanged",
                                               "theirs": "from another device"})

        result = self.device.sync()
        self.assertEqual(result["status"], "success", result)
        self.assertEqual(self.cloud(), {"mine": "edited here", "calm": "unchanged", "theirs": "from another device"})
        self.assertEqual(self.device.local(), self.cloud())

    def test_a_trigger_pulled_while_the_editor_is_open_survives_its_save(self):
        self.synced_start(("mine", "first text"), ("calm", "unchanged"))
        wid, origin = self.open_editor()

        # While the window is open a sync brings in another device's trigger.
        self.fake.put(MAPPINGS + "/pulled", cloud_fields("pulled", "from another device", int(time.time()) - 5))
        result = self.device.sync()
        self.assertEqual(result["pulled_new"], 1, result)
        self.assertIn("pulled", self.device.local())

        # One edit in the window (rows: calm, mine), then Save.
        mine_y = FIRST_ROW_Y + ROW_HEIGHT * 1
        self.click_at(wid, origin, (EDIT_X, mine_y))
        self.click_at(wid, origin, (REPLACEMENT_X, mine_y))
        key(self.profile, wid, "ctrl+a", "BackSpace")
        type_text(self.profile, wid, "edited in the window")
        Screenshot(self.profile, "editor_cloud_editing.png")
        self.click_at(wid, origin, (ACTIONS_X, mine_y))  # the edit form's Save
        Screenshot(self.profile, "editor_cloud_edited.png")
        self.close_with(wid, origin, SAVE)

        expected = {"mine": "edited in the window", "calm": "unchanged", "pulled": "from another device"}
        self.assertEqual(self.device.local(), expected)
        result = self.device.sync()
        self.assertEqual(result["status"], "success", result)
        self.assertEqual(result["cloud_deleted"], 0, result)
        self.assertEqual(self.cloud(), expected)
        self.assertEqual(self.device.local(), expected)


if __name__ == "__main__":
    main()
