"""The conflict window on Xvfb: triggers changed on this device and in the
fake Firestore are queued, the window shows them one at a time, the clicks
land in the conflict queue, and the next sync carries each decision out on
both copies and logs it."""

import json
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from gui_support import (Screenshot, click, close, geometry, hex_colour, install_fonts,  # noqa: E402
                         wait_window)
from harness import TEST_BIN, BrevoraTestCase, main, wait_for  # noqa: E402

HELPER = TEST_BIN / "conflict_window_helper.exe"
SYNC_HELPER = TEST_BIN / "sync_helper.exe"
TOKEN = "test-id-token"
UID = "user-1"
MAPPINGS = "users/%s/apps/brevora/mappings" % UID
CONFLICT_LOG = "users/%s/apps/brevora/conflict_log" % UID
TITLE = "Resolve Sync Conflicts"
SCREEN = (1280, 1024)
ACCENT = hex_colour("#2563EB")
CANCEL_FILL = hex_colour("#E6E6E6")
TEXT = hex_colour("#0F172A")


def rfc3339(unix_seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(unix_seconds))


def cloud_fields(trigger, replacement, updated_at):
    return {"trigger": {"stringValue": trigger}, "replacement_plaintext": {"stringValue": replacement},
            "replacement_encrypted": {"stringValue": ""}, "replacement_format": {"integerValue": "0"},
            "is_sensitive": {"booleanValue": False}, "updated_at": {"stringValue": rfc3339(updated_at)}}


def accent_runs(shot, y, x0, x1, min_length=80):
    """Horizontal runs of the accent colour on row y, as (start, end)."""
    runs, start = [], None
    for x in range(x0, x1 + 1):
        inside = x < x1 and close(shot.pixel(x, y), ACCENT, 20)
        if inside and start is None:
            start = x
        elif not inside and start is not None:
            if x - start >= min_length:
                runs.append((start, x))
            start = None
    return runs


class ConflictWindow(BrevoraTestCase):
    needs_display = True

    def setUp(self):
        super().setUp()
        install_fonts(self.profile)
        self.fake = FakeFirestore(tokens=(TOKEN,))
        self.fake.__enter__()
        self.addCleanup(self.fake.__exit__, None, None, None)
        self.env = {"BREVORA_FIRESTORE_BASE": self.fake.base, "BREVORA_API_BASE": "http://127.0.0.1:9"}
        signed_in = self.profile.run(TOKEN, UID, "signin", exe=SYNC_HELPER, env=self.env, timeout=120)
        self.assertEqual(signed_in.returncode, 0, signed_in.stderr)
        self.execute("DELETE FROM mappings")

    def execute(self, sql, params=()):
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.execute(sql, params)
        connection.close()

    def conflict(self, trigger, local_text, cloud_text):
        """Changed here 100 s ago and in the cloud 10 s ago: a conflict."""
        now = int(time.time())
        self.execute("INSERT INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at,"
                     " updated_at) VALUES (?, 0, ?, 0, ?, ?)", (trigger, local_text.encode(), now - 100, now - 100))
        self.fake.put(MAPPINGS + "/" + trigger, cloud_fields(trigger, cloud_text, now - 10))

    def local(self):
        return {t: bytes(d).decode() for t, d in self.profile.query("SELECT trigger, replacement_data FROM mappings")}

    def cloud(self):
        return {doc_id: self.fake.fields(MAPPINGS + "/" + doc_id)["replacement_plaintext"]["stringValue"]
                for doc_id in self.fake.ids(MAPPINGS)}

    def logged_resolutions(self):
        return sorted((f["trigger"]["stringValue"], f["resolution_method"]["stringValue"])
                      for f in (self.fake.fields(CONFLICT_LOG + "/" + i) for i in self.fake.ids(CONFLICT_LOG)))

    # ------------------------------------------------------------ the window

    def open_window(self):
        self.process = self.profile.start(TOKEN, UID, "resolve", exe=HELPER, env=self.env)
        self.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        self.wid = wait_window(self.profile, TITLE)
        self.area = geometry(self.profile, self.wid)

    def shot(self, name):
        """A screenshot once the panel's buttons are drawn."""
        x, y, width, height = self.area
        found = {}

        def buttons():
            shot = Screenshot(self.profile, name)
            found["shot"] = shot
            found["buttons"] = self.find_buttons(shot)
            return found["buttons"]

        self.assertTrue(wait_for(buttons, timeout=60, interval=0.5), "no buttons in " + name)
        return found["shot"], found["buttons"]

    def find_buttons(self, shot):
        """Centres of Use Local, Use Cloud, Keep Both and Cancel, found from
        the bottom edge of the lowest row of two button-wide accent fills
        (the buttons are 40 px high; their labels split the fills in the
        middle rows)."""
        x, y, width, height = self.area
        bottom = None
        for row in range(y + height - 1, y, -1):
            if len(accent_runs(shot, row, x, x + width)) >= 2:
                bottom = row
                break
        if bottom is None:
            return None
        # 6 px above the bottom edge: clear of the rounded corners and below the labels.
        probe = bottom - 6
        runs = accent_runs(shot, probe, x, x + width)
        if len(runs) < 2:
            return None
        use_local, use_cloud = runs[0], runs[1]
        centre_y = bottom - 19
        buttons = {"Use Local": ((use_local[0] + use_local[1]) // 2, centre_y),
                   "Use Cloud": ((use_cloud[0] + use_cloud[1]) // 2, centre_y)}
        buttons["Keep Both"] = (buttons["Use Cloud"][0] + 128, centre_y)
        # The Cancel button is told by its idle fill: its small grey label
        # is too thin to match a colour reliably once smoothed.
        fill = [px for px in range(use_cloud[1] + 130, x + width)
                if close(shot.pixel(px, probe), CANCEL_FILL)]
        if fill:
            buttons["Cancel"] = ((min(fill) + max(fill)) // 2, centre_y)
        buttons["top"] = bottom - 39
        return buttons

    def decide(self, label, step):
        shot, buttons = self.shot("conflict_window_%s_%d.png" % (self.id().split(".")[-1], step))
        before = shot.rgb
        click(self.profile, *buttons[label])
        return before

    def wait_redrawn(self, before, name):
        """Waits until the panel shows something else than `before`."""
        self.assertTrue(wait_for(lambda: self.process.poll() is not None or
                                 Screenshot(self.profile, name).rgb != before, timeout=60, interval=0.5))

    def finish(self):
        out, err = self.process.communicate(timeout=300)
        self.assertEqual(self.process.returncode, 0, err)
        steps = {}
        for line in out.decode("utf-8").splitlines():
            if line.startswith("{"):
                value = json.loads(line)
                steps[value["step"]] = value
        return steps, err.decode(errors="replace")

    # ------------------------------------------------------------ tests

    def test_each_choice_lands_in_the_queue_and_after_the_sync_in_both_copies(self):
        self.conflict("brb", "be right back", "back in a bit")
        self.conflict("omw", "on my way", "om the way")
        self.conflict("ty", "thank you", "thanks a lot")
        self.open_window()

        x, y, width, height = self.area
        # Inner size 700 x 500 at the bottom right: the frame's corner at
        # (screen width - 720, screen height - 600).
        self.assertEqual((width, height), (700, 500))
        self.assertTrue(SCREEN[0] - 720 <= x <= SCREEN[0] - 720 + 12, x)
        self.assertTrue(SCREEN[1] - 600 <= y <= SCREEN[1] - 600 + 40, y)

        shot, buttons = self.shot("conflict_window_first.png")
        self.assertIn("Cancel", buttons)
        # Both copies are drawn side by side above the buttons, one on each
        # side of the middle between the two columns.
        middle = (buttons["Use Local"][0] + buttons["Cancel"][0]) // 2
        above = max(y, buttons["top"] - 220)
        left_ink = shot.count(x, above, middle - x, buttons["top"] - above, TEXT, tolerance=60)
        right_ink = shot.count(middle, above, x + width - middle, buttons["top"] - above, TEXT, tolerance=60)
        self.assertGreater(left_ink, 150)
        self.assertGreater(right_ink, 150)

        before = self.decide("Use Cloud", 1)
        self.wait_redrawn(before, "conflict_window_second.png")
        before = self.decide("Use Local", 2)
        self.wait_redrawn(before, "conflict_window_third.png")
        self.decide("Keep Both", 3)
        steps, err = self.finish()

        queued = {c["trigger"]: (c["local"], c["cloud"]) for c in steps["queued"]["conflicts"]}
        self.assertEqual(sorted(queued), ["brb", "omw", "ty"])
        self.assertEqual(queued["omw"][0]["replacement_plaintext"], "on my way")
        self.assertEqual(queued["omw"][1]["replacement_plaintext"], "om the way")

        window = steps["window"]
        self.assertTrue(window["ok"], window)
        # Shown in the order of the local list (newest created first).
        order = [c["trigger"] for c in steps["queued"]["conflicts"]]
        self.assertEqual(window["decisions"], [[order[0], 1], [order[1], 0], [order[2], 2]])
        self.assertEqual(window["pending"], 0)

        synced = steps["synced"]
        self.assertTrue(synced["ok"], synced)
        self.assertEqual(synced["errors"], [])
        self.assertEqual(synced["decisions"], [])

        local_texts = {"brb": "be right back", "omw": "on my way", "ty": "thank you"}
        cloud_texts = {"brb": "back in a bit", "omw": "om the way", "ty": "thanks a lot"}
        cloud_choice, local_choice, both_choice = order
        expected = {cloud_choice: cloud_texts[cloud_choice], local_choice: local_texts[local_choice],
                    both_choice: local_texts[both_choice], both_choice + "_cloud": cloud_texts[both_choice]}
        self.assertEqual(self.local(), expected)
        self.assertEqual(self.cloud(), expected)
        self.assertEqual(self.logged_resolutions(), sorted([(cloud_choice, "user_cloud"), (local_choice, "user_local"),
                                                            (both_choice, "user_keep_both")]))

    def test_cancel_records_nothing_for_the_conflict_on_show(self):
        self.conflict("aa", "local aa", "cloud aa")
        self.conflict("bb", "local bb", "cloud bb")
        self.open_window()
        before = self.decide("Use Cloud", 1)
        self.wait_redrawn(before, "conflict_window_cancel.png")
        self.decide("Cancel", 2)
        steps, err = self.finish()

        order = [c["trigger"] for c in steps["queued"]["conflicts"]]
        self.assertEqual(steps["window"]["decisions"], [[order[0], 1]])
        self.assertEqual(steps["window"]["pending"], 0)
        self.assertTrue(steps["synced"]["ok"], steps["synced"])
        decided, cancelled = order
        texts = {"aa": "cloud aa", "bb": "cloud bb"}
        local = self.local()
        self.assertEqual(local[decided], texts[decided])
        # Undecided: resolved in the log by the newer (cloud) copy; neither
        # copy changes in this run.
        self.assertEqual(local[cancelled], "local " + cancelled)
        self.assertEqual(self.cloud()[cancelled], "cloud " + cancelled)
        self.assertEqual(self.logged_resolutions(), sorted([(decided, "user_cloud"), (cancelled, "lww")]))


if __name__ == "__main__":
    main()
