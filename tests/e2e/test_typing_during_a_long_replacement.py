"""Typing on while a long replacement goes in: the real brevora.exe expands
a trigger into 2,000 characters in the edit window of another program, and
xdotool types 20 more characters while they are still arriving. The edit
then holds the replacement, the Space that accepted it and exactly those 20
characters, in that order: nothing typed lands inside the replacement, and
nothing is lost or held for good."""

import subprocess

from gui_support import xdotool
from harness import main, wait_for
from shell_support import ShellTestCase, typed_text

# Letters and spaces, no trigger inside, no line break.
REPLACEMENT = "".join("abcdefghijklmnopqrstuvwxy "[i % 26] for i in range(2000))
TYPED = "keep typing 12345 ok"
assert len(REPLACEMENT) == 2000 and len(TYPED) == 20


class TypingDuringALongReplacement(ShellTestCase):
    def test_keys_typed_during_the_send_follow_the_replacement_in_order(self):
        self.assertEqual(self.control("add-trigger", "lng", REPLACEMENT).returncode, 0)
        self.start_to_main_loop()
        state = self.open_typing_target()

        xdotool(self.profile, "type", "--delay", "40", "lng ")
        started = wait_for(lambda: (typed_text(state) or "").startswith(REPLACEMENT[:20]), timeout=60, interval=0.05)
        self.assertTrue(started, f"the replacement did not start; the edit holds {typed_text(state)!r}")
        # xdotool's own window: the keys go to the focused edit, one every 30 ms.
        subprocess.run(["xdotool", "type", "--delay", "30", TYPED], env=self.profile.env, timeout=120, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        arrived_when_typed = len(typed_text(state) or "")
        print(f"\n{arrived_when_typed} of {len(REPLACEMENT)} characters had arrived when the 20 keys were typed")
        self.assertLess(arrived_when_typed, len(REPLACEMENT), "the keys were not typed during the send")

        expected = REPLACEMENT + " " + TYPED
        wait_for(lambda: typed_text(state) == expected, timeout=180, interval=0.2)
        text = typed_text(state) or ""
        if text != expected:
            prefix = next((i for i, (a, b) in enumerate(zip(text, expected)) if a != b), min(len(text), len(expected)))
            self.fail(f"the edit differs from character {prefix} on: {text[prefix:prefix + 60]!r} "
                      f"instead of {expected[prefix:prefix + 60]!r} ({len(text)} characters)")

        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)


if __name__ == "__main__":
    main()
