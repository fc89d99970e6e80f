"""brevora.exe as the product: start-up in order as one tray instance, the
brev:// registration, the deep-link hand-over to the running instance, the
Startup shortcut switches, the menu-rebuild request and the orderly
shutdown through WM_QUIT and the tray's Exit."""

import filecmp
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from gui_support import click, find_window, geometry, install_fonts, wait_window, wait_window_gone, xdotool
from harness import BREVORA_EXE, TEMPLATE_PREFIX, TEST_BIN, BrevoraTestCase, main, wait_for
from shell_support import ShellTestCase, windows_path
from test_sign_in_window import accent_points, wait_for_shot

ROOT = Path(__file__).resolve().parents[2]


class StartAndQuit(ShellTestCase):
    def test_first_start_registers_creates_overlay_hooks_shows_tray_and_first_run(self):
        # A planted release build in the current folder must not be what the
        # brev:// command runs: only the running executable is registered.
        planted = Path(tempfile.mkdtemp(prefix="brevora-cwd-"))
        self.addCleanup(shutil.rmtree, planted, True)
        (planted / "release").mkdir()
        (planted / "release" / "brevora-v1.0.72.exe").write_bytes(b"MZ not ours")

        process = self.start(cwd=planted)
        wait_window(self.profile, "Brevora is Running")
        self.wait_log("[STARTUP] Keyboard hook installed")
        self.wait_log("[STARTUP] Tray icon ready")
        self.assertEqual(self.control("tray").returncode, 0, "no tray icon window")
        self.assertTrue(find_window(self.profile, "Wine System Tray"), "the icon is not in the notification area")
        self.assertTrue(xdotool(self.profile, "search", "--name", "^Brevora Overlay$", check=False))
        # The first-run window comes after the tray icon and holds the loop.
        self.assertNotIn("[STARTUP] Entering main loop", self.log())
        self.dismiss_first_run()
        self.wait_log("[STARTUP] Entering main loop")
        self.assertEqual(self.setting("first_run_notification_shown"), "true")

        protocol = self.registry(r"HKCU\Software\Classes\brev")
        self.assertRegex(protocol, r"\(Default\)\s+REG_SZ\s+Brevora")
        self.assertRegex(protocol, r"URL Protocol\s+REG_SZ")
        self.assertRegex(protocol, r"FriendlyAppName\s+REG_SZ\s+Brevora")
        command = self.registry(r"HKCU\Software\Classes\brev\shell\open\command")
        self.assertIn(f'"{windows_path(BREVORA_EXE)}" "%1"', command)
        self.assertNotIn("release", command)

        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish()
        self.assertEqual(code, 0, err)
        self.assert_shutdown_in_order("[SHUTDOWN] Received WM_QUIT message - initiating shutdown")

        # The next start does not show the first-run window again.
        self.start_to_main_loop_without_first_run()

    def start_to_main_loop_without_first_run(self):
        (self.profile.config_dir / "debug.log").unlink()
        self.start()
        self.wait_log("[STARTUP] Entering main loop")
        self.assertIsNone(find_window(self.profile, "Brevora is Running"))
        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)


class Typing(ShellTestCase):
    def test_a_trigger_typed_in_another_program_expands(self):
        self.assertEqual(self.control("add-trigger", "omw", "On my way!").returncode, 0)
        self.start_to_main_loop()
        state = self.open_typing_target()
        xdotool(self.profile, "type", "--delay", "40", "omw ")
        self.assert_typed_text(state, "On my way! ")

        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)


class SecondInstance(ShellTestCase):
    def test_second_start_hands_the_deep_link_over_and_exits(self):
        self.start_to_main_loop()
        # The scheme's letter case does not matter: both are the program's links.
        for scheme in ("brev", "BREV"):
            link = scheme + "://auth?token=idtoken-secret-123&refresh_token=refresh-secret-456"
            second = self.profile.run(link, timeout=120)
            self.assertEqual(second.returncode, 0, second.stderr)
            err = second.stderr.decode(errors="replace")
            self.assertIn("Deep link written successfully to: C:\\users\\", err)
            self.assertIn("brevora_deep_link.txt", err)
            self.assertNotIn("secret", err)

            # The running instance takes the file on its next pass.
            handover = self.profile.temp_dir / "brevora_deep_link.txt"
            self.assertTrue(wait_for(lambda: not handover.exists(), timeout=30), "the hand-over file was not taken")

        plain = self.profile.run(timeout=120)
        self.assertEqual(plain.returncode, 0)
        self.assertEqual(plain.stdout, b"")
        self.assertEqual(plain.stderr, b"")

        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish()
        self.assertEqual(code, 0, err)
        self.assertIn("Found deep link file: brev://auth?token=***&refresh_token=***", err)
        self.assertIn("Found deep link file: BREV://auth?token=***&refresh_token=***", err)
        self.assertEqual(err.count("Processing deep link in running instance..."), 2, err)
        self.assertNotIn("secret", err)
        self.assertEqual(self.log().count("[STARTUP] Entering main loop"), 1, "a second instance started")

    def test_a_switch_while_the_program_runs_says_so_and_fails(self):
        self.start_to_main_loop()
        self.assertEqual(self.control("add-trigger", "omw", "On my way!").returncode, 0)
        said = b"Brevora is already running. Close it from its tray menu, then run the switch again."
        # Windows these would open, and data they would change, if they ran.
        for switch, window in (("--pin-setup", "PIN Setup"), ("--pin-reset", "PIN Reset"),
                               ("--triggers-editor", "Triggers"), ("--about", "About Brevora"),
                               ("--clear-database", None), ("--reset-first-run", None), ("--benchmark", None)):
            with self.subTest(switch):
                result = self.profile.run(switch, timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertEqual(result.stdout, b"")
                if window:
                    self.assertIsNone(find_window(self.profile, window))
        # What is no job of its own still ends quietly: another start, with or
        # without the debug log, and an unknown argument.
        for args in ((), ("--debug",), ("--no-such-switch",)):
            with self.subTest(args=args):
                result = self.profile.run(*args, timeout=120)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)
        self.assertEqual(self.profile.query("SELECT trigger FROM mappings WHERE trigger = 'omw'"), [("omw",)])
        self.assertIn("first_run_notification_shown", self.profile.settings())


class StartupShortcut(ShellTestCase):
    def startup_folder(self):
        # Windows names are case-blind; Wine's profile spells it "StartUp".
        programs = self.profile.user_dir / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs"
        return next((p for p in programs.iterdir() if p.name.lower() == "startup"), programs / "Startup")

    def test_add_and_remove_startup_while_an_instance_runs(self):
        self.start_to_main_loop()
        added = self.profile.run("--add-startup", timeout=120)
        self.assertEqual(added.returncode, 0, added.stderr)
        self.assertEqual(added.stdout, b"Brevora added to Windows startup successfully\n")
        self.assertIn(b"SUCCESS: Brevora will now start with Windows\n", added.stderr)
        shortcut = self.startup_folder() / "Brevora.lnk"
        self.assertTrue(shortcut.exists())
        content = shortcut.read_bytes()
        target = windows_path(BREVORA_EXE)
        self.assertTrue(target.encode("utf-16-le") in content or target.encode() in content, content)

        removed = self.profile.run("--remove-startup", timeout=120)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual(removed.stdout, b"Brevora removed from Windows startup successfully\n")
        self.assertIn(b"SUCCESS: Brevora will no longer start with Windows\n", removed.stderr)
        self.assertFalse(shortcut.exists())

        again = self.profile.run("--remove-startup", timeout=120)
        self.assertEqual(again.returncode, 0, again.stderr)

        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)


class TrayMenuClicks:
    """Picks items of the notification area's menu by their place."""

    def choose_from_tray_menu(self, items_from_bottom, separators_from_bottom):
        """Clicks the menu item that lies that many items and separators
        above the last one (Exit), from the menu's height: Wine draws the
        signed-out menu's nine items and three separators, a separator half
        an item high, inside a three-pixel border."""
        tray = wait_window(self.profile, "Wine System Tray")
        x, y, _, height = geometry(self.profile, tray)
        mx, my, _, mheight = self.open_tray_menu(x + 10, y + height // 2)
        item = (mheight - 6) / 10.5
        exit_centre = my + mheight - 3 - item / 2
        self.click(mx + 40, round(exit_centre - items_from_bottom * item - separators_from_bottom * item / 2))


class TrayMenu(TrayMenuClicks, ShellTestCase):
    def rebuilds(self):
        return self.log().count("[TRAY] Tray menu rebuilt")

    def test_rebuild_flag_is_answered_once_and_reset(self):
        self.start_to_main_loop()
        # The start-up update check asks for one rebuild itself.
        self.assertTrue(wait_for(lambda: self.updates.checks(), timeout=60), "no start-up update check")
        self.assertTrue(wait_for(lambda: self.rebuilds() >= 1 and self.setting("menu_rebuild_needed") == "false",
                                 timeout=60))
        before = self.rebuilds()

        self.assertEqual(self.control("set-setting", "menu_rebuild_needed", "true").returncode, 0)
        self.assertTrue(wait_for(lambda: self.setting("menu_rebuild_needed") == "false", timeout=60))
        self.assertTrue(wait_for(lambda: self.rebuilds() == before + 1, timeout=10))

        # Only the exact text asks: the next snapshot, more than 30 s on,
        # rebuilds nothing more.
        self.assertEqual(self.control("set-setting", "menu_rebuild_needed", " true").returncode, 0)
        time.sleep(35)
        self.assertEqual(self.rebuilds(), before + 1)
        self.assertEqual(self.setting("menu_rebuild_needed"), " true")
        self.assertTrue(find_window(self.profile, "Wine System Tray"))

        self.assertEqual(self.control("quit").returncode, 0)
        self.assertEqual(self.finish()[0], 0)

    def test_exit_from_the_tray_menu_shuts_down_in_order(self):
        self.start_to_main_loop()
        tray = wait_window(self.profile, "Wine System Tray")
        x, y, _, height = geometry(self.profile, tray)
        menu = self.open_tray_menu(x + 10, y + height // 2)
        mx, my, _, mheight = menu
        # Exit is the menu's last item.
        self.click(mx + 40, my + mheight - 10)
        code, _, err = self.finish()
        self.assertEqual(code, 0, err)
        self.assert_shutdown_in_order("[SHUTDOWN] Exit requested via tray menu")



class ReadmeSignIn(TrayMenuClicks, ShellTestCase):
    """The README's sign-in walk-through, step by step, in a fresh profile
    that has neither stand-in: the scripts must bring them."""

    def setUp(self):
        BrevoraTestCase.setUp(self)
        install_fonts(self.profile)
        self.running = None
        self.script_env = dict(self.profile.env, BREVORA_WINEPREFIX=str(self.profile.prefix),
                               BREVORA_BUILD_DIR=str(BREVORA_EXE.parents[1]),
                               BREVORA_TEMPLATE_PREFIX=str(TEMPLATE_PREFIX))

    def start_fakes(self):
        """scripts/fakes as step 1 runs it; gives the exports and the line
        that finishes the sign-in."""
        self.fakes_output = []
        self.fakes = subprocess.Popen([str(ROOT / "scripts" / "fakes")], env=self.script_env, cwd=ROOT,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True)
        self.addCleanup(self.stop_fakes)
        threading.Thread(target=lambda: self.fakes_output.extend(self.fakes.stdout), daemon=True).start()
        self.assertTrue(wait_for(lambda: "Ctrl+C stops the services." in self.fakes_said(), timeout=180),
                        "scripts/fakes did not start:\n" + self.fakes_said())
        exports = dict(re.findall(r"^  export (\w+)=(\S+)$", self.fakes_said(), re.M))
        finish, = re.findall(r"^  (wine \S+ 'brev://auth\?[^']+')$", self.fakes_said(), re.M)
        return exports, finish

    def fakes_said(self):
        return "".join(self.fakes_output)

    def stop_fakes(self):
        if self.fakes.poll() is None:
            self.fakes.send_signal(signal.SIGINT)
            self.fakes.wait(timeout=30)
        self.fakes.stdout.close()

    def press_sign_in(self, wid):
        x, y, width, height = geometry(self.profile, wid)
        shot = wait_for_shot(self.profile, "readme_sign_in.png", lambda s: accent_points(s, x, y, width, height))
        # The left of the two buttons, "Sign In", is the filled one.
        filled = [p for p in accent_points(shot, x, y, width, height) if p[0] < x + width // 2]
        self.assertTrue(filled, "no Sign In button")
        click(self.profile, sum(p[0] for p in filled) // len(filled), sum(p[1] for p in filled) // len(filled))

    def test_the_readme_sign_in_walk_through_signs_in(self):
        tasklist = self.profile.prefix / "drive_c" / "windows" / "system32" / "tasklist.exe"
        stand_in = TEST_BIN / "tasklist_helper.exe"
        self.assertFalse(filecmp.cmp(tasklist, stand_in, shallow=False))

        # 1. scripts/fakes: the fakes, and the stand-ins in the working prefix.
        exports, finish = self.start_fakes()
        self.assertTrue(filecmp.cmp(tasklist, stand_in, shallow=False), "scripts/fakes left Wine's own tasklist")
        # 2. The program with the printed environment.
        self.profile.env.update(exports)
        self.start_to_main_loop()
        # 3. "Sign in / Sign up" (above Check for Updates, About, the status
        # line and Exit, and a separator), then "Sign In" in its window.
        self.choose_from_tray_menu(4, 1)
        self.press_sign_in(wait_window(self.profile, "Sign In to Brevora", timeout=60))
        self.assertTrue(wait_for(lambda: "[browser] " + exports["BREVORA_API_BASE"] + "/auth?app=Brevora&"
                                 in self.fakes_said(), timeout=60), self.fakes_said())
        wait_window(self.profile, "Signing into Brevora", timeout=30)
        # 4. The printed line, in a shell that sourced scripts/wine-env.
        second = subprocess.run(["bash", "-c", "source scripts/wine-env && " + finish], cwd=ROOT,
                                env=self.script_env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(b"Deep link written successfully to: ", second.stderr)
        # 5. Signed in.
        wait_window(self.profile, "Signed into Brevora", timeout=60)
        self.assertTrue(wait_window_gone(self.profile, "Signed into Brevora", timeout=60))
        self.assertTrue(wait_for(lambda: "[Firestore] GET " in self.fakes_said(), timeout=60), self.fakes_said())
        self.assertEqual(self.control("quit").returncode, 0)
        code, _, err = self.finish(timeout=120)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.log().count("[STARTUP] Entering main loop"), 1, "a second instance started")
        (email,), = self.profile.query("SELECT email FROM auth_tokens")
        self.assertEqual(email, "demo@example.com")


if __name__ == "__main__":
    main()
