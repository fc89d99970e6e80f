"""Windows started and closed at once on several threads of one process, and
one still drawing while the process exits (window_stress_helper.exe): every
window draws all its frames, none fails to start, nothing crashes, and the
library the renderer calls stays loaded as long as a window draws."""

import os
import re

from harness import TEST_BIN, BrevoraTestCase, main

HELPER = TEST_BIN / "window_stress_helper.exe"
# Threads beside the main one, rounds of windows on each, busy threads.
ARGS = os.environ.get("BREVORA_WINDOW_STRESS", "4 3 1").split()


class ManyWindowsAtOnce(BrevoraTestCase):
    needs_display = True

    def test_windows_that_start_and_end_together_all_draw(self):
        process = self.profile.start(*ARGS, exe=HELPER)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        out, err = process.communicate(timeout=240)
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        self.assertNotIn("Unhandled", err, out + err)
        self.assertEqual(process.returncode, 0, out + err)
        threads, rounds = int(ARGS[0]), int(ARGS[1])
        windows = (threads + 1) * rounds
        self.assertRegex(out, rf"(?m)^windows={windows} drawn={windows} failed=0 stale_context=0$", out + err)
        self.assertRegex(out, r"(?m)^opengl_at_exit=1 drawing_at_exit=1$", out + err)


if __name__ == "__main__":
    main()
