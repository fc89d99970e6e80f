"""The whole Wine session killed (wineserver -k) at random points while the
program writes: a burst of editor Saves, a legacy migration, a restore pull
from the fake Firestore and an update download. After every kill the store is
opened again as start-up opens it: the integrity check says "ok", every
trigger saved before the kill is there and whole, no row is half written, and
no half-downloaded installer has run. One prefix serves every kill, so only
the program and its Wine server die, never the profile.

Also: a configuration folder that is read-only or on a full disk at start-up
gives the start-up's critical line and its fatal exit code, and leaves the
database as it was."""

import hashlib
import http.server
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_firestore import FakeFirestore  # noqa: E402
from harness import BREVORA_EXE, TEST_BIN, BrevoraTestCase, WindowsProgram, main, wait_for  # noqa: E402
from updater_support import (THUMBPRINT, FakeUpdateService, install_powershell, installer_runs,  # noqa: E402
                             powershell_env, signed_installer, write_json)

WRITER = TEST_BIN / "kill_writer_helper.exe"
CONFIG_LOADER = TEST_BIN / "config_load_helper.exe"
FIRESTORE = TEST_BIN / "firestore_helper.exe"
UPDATER = TEST_BIN / "updater_helper.exe"
TOKEN = "kill-test-id-token"
UID = "kill-user"
MAPPINGS = "users/%s/apps/brevora/mappings" % UID

EDIT_KILLS, MIGRATION_KILLS, PULL_KILLS, DOWNLOAD_KILLS = 20, 12, 10, 10
MIGRATED, PULLED = 150, 120


def edit_value(n):
    """kill_writer_helper's text for trigger kN."""
    return "value-%d-" % n + "".join(chr(ord("a") + (n * 7 + i) % 26) for i in range(1500))


def migrated_value(i):
    return "migrated %d " % i + "m" * (i % 50)


def pulled_value(i):
    return "restored %d " % i + "r" * (i % 40)


class TrickleServer:
    """Serves one file slowly, in small pieces, so a kill can land inside the
    transfer; counts the transfers begun and finished."""

    def __init__(self, data, piece=16384, pause=0.01):
        self.data, self.started, self.finished = data, 0, 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.started += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(owner.data)))
                self.end_headers()
                try:
                    for at in range(0, len(owner.data), piece):
                        self.wfile.write(owner.data[at:at + piece])
                        self.wfile.flush()
                        time.sleep(pause)
                except OSError:
                    return
                owner.finished += 1

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/setup.exe" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class KillAndRestart(BrevoraTestCase):
    def setUp(self):
        super().setUp()
        self.rng = random.Random(int(os.environ.get("BREVORA_KILL_SEED", "20261216")))
        self.kills = self.restarts = self.checked = self.lost = 0
        self.problems = []
        self.saved_edits = 0  # the highest kN whose Save returned before a kill
        self.logs = self.profile.root / "logs"
        self.logs.mkdir()

    # ---------------------------------------------------------------- running

    def start(self, exe, *args, env=None, name="run"):
        """Starts a program with its output in files: after a kill, Wine's
        services must not hold a pipe of ours open."""
        run_env = dict(self.profile.env)
        run_env.update(env or {})
        out, err = self.logs / (name + ".out"), self.logs / (name + ".err")
        with open(out, "wb") as o, open(err, "wb") as e:
            process = WindowsProgram(self.profile, exe, args, env=run_env, stdin=subprocess.DEVNULL, stdout=o,
                                     stderr=e)
        return process, out, err

    def run_to_end(self, exe, *args, env=None, name="run"):
        process, out, err = self.start(exe, *args, env=env, name=name)
        code = process.wait(timeout=300)
        return code, out.read_text(encoding="utf-8", errors="replace"), err.read_text(encoding="utf-8",
                                                                                       errors="replace")

    def kill_session(self, process, delay):
        time.sleep(delay)
        subprocess.run(["wineserver", "-k"], env=self.profile.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=30)
        subprocess.run(["wineserver", "-w"], env=self.profile.env, timeout=60)
        self.kills += 1

    # ------------------------------------------------------------- checking

    def restart_and_read(self):
        """The store as start-up opens it, and the same file from Linux."""
        code, out, err = self.run_to_end(WRITER, "verify", name="verify")
        self.restarts += 1
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        integrity = [line[len("INTEGRITY "):] for line in lines if line.startswith("INTEGRITY ")]
        self.assertEqual(integrity, ["ok"], out + err)
        connection = sqlite3.connect(str(self.profile.database))
        try:
            self.assertEqual(connection.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            connection.close()
        rows = [json.loads(line[len("ROW "):]) for line in lines if line.startswith("ROW ")]
        return {row["trigger"]: row for row in rows}

    def expect(self, rows, trigger, value, required=True):
        """One trigger: whole when present, and present when required."""
        row = rows.get(trigger)
        if row is None:
            if required:
                self.lost += 1
                self.problems.append("lost " + trigger)
            return
        self.checked += 1
        if row["unreadable"] or row["sensitive"] or row["plain"] != value:
            self.lost += 1
            self.problems.append("damaged " + trigger)

    def check_edits(self, rows):
        present = sorted(int(t[1:]) for t in rows if t.startswith("k"))
        newest = max(present, default=0)
        # Each Save writes its new row in one transaction: k1..kM, never a gap.
        if present != list(range(1, newest + 1)):
            self.problems.append("edit rows not k1..k%d: %s" % (newest, present[:5]))
        for n in range(1, max(newest, self.saved_edits) + 1):
            self.expect(rows, "k%d" % n, edit_value(n), required=n <= self.saved_edits)
        return newest

    def delete_rows(self, prefix):
        connection = sqlite3.connect(str(self.profile.database))
        with connection:
            connection.execute("DELETE FROM mappings WHERE substr(trigger, 1, 1) = ?", (prefix,))
        connection.close()

    # ------------------------------------------------------------ scenarios

    def kill_edit_bursts(self):
        newest = 0
        for round_ in range(EDIT_KILLS):
            process, out, _ = self.start(WRITER, "edits", newest + 1, 400, name="edits")
            wait_for(lambda: "SAVED" in out.read_text(errors="replace") or process.poll() is not None, 120)
            self.kill_session(process, self.rng.uniform(0.0, 1.5))
            saved = [int(line.split()[1]) for line in out.read_text(errors="replace").splitlines()
                     if line.startswith("SAVED ")]
            self.saved_edits = max([self.saved_edits, *saved])
            newest = self.check_edits(self.restart_and_read())

    def kill_migrations(self):
        body = json.dumps({"version": 1, "enabled": True, "show_popup": True, "mappings": [
            {"trigger": "m%03d" % i, "replacement": migrated_value(i), "is_sensitive": False}
            for i in range(MIGRATED)]})
        for round_ in range(MIGRATION_KILLS):
            self.delete_rows("m")
            for stale in self.profile.config_dir.glob("config.json*"):
                stale.unlink()
            (self.profile.config_dir / "config.json").write_text(body, encoding="utf-8")
            process, _, err = self.start(CONFIG_LOADER, name="migration")
            wait_for(lambda: "Found existing JSON config" in err.read_text(errors="replace")
                     or process.poll() is not None, 120)
            self.kill_session(process, self.rng.uniform(0.0, 0.6))
            rows = self.restart_and_read()
            migrated = [t for t in rows if t.startswith("m")]
            legacy_file_left = (self.profile.config_dir / "config.json").exists()
            # All or nothing, and never nothing with the legacy file gone.
            if migrated and len(migrated) != MIGRATED:
                self.problems.append("migration half done: %d rows" % len(migrated))
            if not migrated and not legacy_file_left:
                self.problems.append("legacy file gone but nothing migrated")
            for i in range(MIGRATED):
                self.expect(rows, "m%03d" % i, migrated_value(i), required=not legacy_file_left)
            self.check_edits(rows)
            # The next start finishes what the killed one began.
            code, _, err_text = self.run_to_end(CONFIG_LOADER, name="migration-end")
            self.restarts += 1
            self.assertEqual(code, 0, err_text)
            rows = self.restart_and_read()
            for i in range(MIGRATED):
                self.expect(rows, "m%03d" % i, migrated_value(i))
            self.check_edits(rows)

    def kill_restore_pulls(self):
        # The restore pull (the sign-in's and the editor's are one) takes every
        # cloud trigger new to this device, also into a table that has rows;
        # each round offers new ones.
        with FakeFirestore(tokens=(TOKEN,)) as fake:
            fake.page_limit = 10
            env = {"BREVORA_FIRESTORE_BASE": fake.base}
            for round_ in range(PULL_KILLS):
                names = ["r%02d%03d" % (round_, i) for i in range(PULLED)]
                for i, name in enumerate(names):
                    fake.put("%s/%s" % (MAPPINGS, name), {
                        "trigger": {"stringValue": name},
                        "replacement_plaintext": {"stringValue": pulled_value(i)},
                        "replacement_encrypted": {"stringValue": ""},
                        "replacement_format": {"integerValue": "0"},
                        "is_sensitive": {"booleanValue": False},
                        "updated_at": {"stringValue": "2026-01-02T03:04:05Z"}})
                before = len(fake.requests)
                process, _, _ = self.start(FIRESTORE, TOKEN, UID, "pull", env=env, name="pull")
                wait_for(lambda: len(fake.requests) > before or process.poll() is not None, 120)
                self.kill_session(process, self.rng.uniform(0.0, 0.8))
                rows = self.restart_and_read()
                for i, name in enumerate(names):
                    self.expect(rows, name, pulled_value(i), required=False)
                self.check_edits(rows)
                code, out, err = self.run_to_end(FIRESTORE, TOKEN, UID, "pull", env=env, name="pull-end")
                self.restarts += 1
                self.assertEqual(code, 0, err)
                self.assertIn('"ok":true', out, err)
                rows = self.restart_and_read()
                for earlier in range(round_ + 1):
                    for i in range(PULLED):
                        self.expect(rows, "r%02d%03d" % (earlier, i), pulled_value(i))
                self.check_edits(rows)

    def kill_update_downloads(self):
        install_powershell(self.profile)
        data = signed_installer()
        trickle = TrickleServer(data)
        self.addCleanup(trickle.close)
        with FakeUpdateService() as service:
            update = service.offer("1.0.80", url=trickle.url, data=data, thumbprint=THUMBPRINT.lower())
            update_file = write_json(self.profile, "update.json", update)
            env = {"BREVORA_UPDATE_BASE": service.base, **powershell_env(self.profile)}
            for round_ in range(DOWNLOAD_KILLS):
                runs_before, finished_before = len(installer_runs(self.profile)), trickle.finished
                started_before = trickle.started
                process, _, _ = self.start(UPDATER, "install", update_file, env=env, name="download")
                wait_for(lambda: trickle.started > started_before or process.poll() is not None, 120)
                # Mostly inside the transfer, sometimes in the checks after it.
                self.kill_session(process, self.rng.uniform(0.0, 3.0))
                completed = trickle.finished - finished_before
                ran = len(installer_runs(self.profile)) - runs_before
                if ran > completed:
                    self.problems.append("an installer ran after a cut download")
                # The next start downloads whole, verifies and runs once.
                code, out, err = self.run_to_end(UPDATER, "install", update_file, env=env, name="download-end")
                self.restarts += 1
                self.assertIn('RESULT {"ok":true}', out, err)
                # The installer is started through cmd.exe and records its run a moment later.
                expected = runs_before + ran + 1
                self.assertTrue(wait_for(lambda: len(installer_runs(self.profile)) >= expected, 60))
                self.assertEqual(len(installer_runs(self.profile)), expected)
                self.check_edits(self.restart_and_read())

    def test_kills_while_writing_lose_nothing(self):
        self.kill_edit_bursts()
        self.kill_migrations()
        self.kill_restore_pulls()
        self.kill_update_downloads()
        print("kill test: kills %d, restarts %d, triggers checked %d, triggers lost %d"
              % (self.kills, self.restarts, self.checked, self.lost), file=sys.stderr)
        self.assertGreaterEqual(self.kills, 50)
        self.assertEqual(self.problems, [])
        self.assertEqual(self.lost, 0)


class StartUpOnUnwritableFolder(BrevoraTestCase):
    """The configuration folder made read-only or full by a mount of its own
    (needs the right to mount; skipped without it)."""

    def setUp(self):
        super().setUp()
        code, out, err = self.run_writer("edits", 1, 3)
        self.assertEqual(code, 0, err)
        subprocess.run(["wineserver", "-k"], env=self.profile.env, timeout=60)
        self.saved = self.profile.root / "saved-config"
        shutil.copytree(self.profile.config_dir, self.saved)
        self.mounted = None

    def tearDown(self):
        subprocess.run(["wineserver", "-k"], env=self.profile.env)
        if self.mounted:
            subprocess.run(["umount", str(self.mounted)])
        super().tearDown()

    def run_writer(self, *args):
        done = self.profile.run(*map(str, args), exe=WRITER, timeout=300)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    def mount(self, options):
        folder = self.profile.config_dir
        shutil.rmtree(folder)
        folder.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)], capture_output=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a folder here: " + done.stderr.decode(errors="replace"))
        self.mounted = folder
        return folder

    def database_digest(self, folder):
        return hashlib.sha256((folder / "config.db").read_bytes()).hexdigest()

    def assert_critical_start(self, folder):
        digest = self.database_digest(folder)
        done = self.profile.run(timeout=120)
        err = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 3, err)
        self.assertRegex(err, r"CRITICAL: Failed to initialize database: Failed to [a-z ]+\n")
        self.assertEqual(self.database_digest(folder), digest, "the database is untouched")
        # Immutable: a read-only folder has no room for SQLite's shared-memory file.
        connection = sqlite3.connect("file:%s?immutable=1" % (folder / "config.db"), uri=True)
        try:
            self.assertEqual(connection.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            self.assertEqual(connection.execute("SELECT count(*) FROM mappings WHERE trigger LIKE 'k%'").fetchall(),
                             [(3,)])
        finally:
            connection.close()
        return err

    def test_read_only_configuration_folder(self):
        folder = self.mount("size=16m")
        for item in self.saved.iterdir():
            shutil.copy2(item, folder / item.name)
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        self.assert_critical_start(folder)

    def test_full_disk_under_the_configuration_folder(self):
        folder = self.mount("size=1m")
        for item in self.saved.iterdir():
            if item.name.startswith("config.db"):
                shutil.copy2(item, folder / item.name)
        try:
            with open(folder / "filler", "wb") as filler:
                while True:
                    filler.write(b"\0" * 4096)
                    filler.flush()
        except OSError:
            pass  # the disk is full
        self.assert_critical_start(folder)


if __name__ == "__main__":
    main()
