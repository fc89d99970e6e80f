"""End-to-end harness: runs the real brevora.exe under Wine, each test in a
copy of a ready Wine prefix, with its own Xvfb display when a window is
needed. Effects are checked from Linux."""

import functools
import json
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import zlib
from pathlib import Path

from wine_display import QUIET

# ctest gives these; a test file run by hand, from any folder, finds them
# where scripts/build and scripts/wine-env put them.
_ROOT = Path(__file__).resolve().parents[2]
_BUILD = Path(os.environ.get("BREVORA_BUILD_DIR", _ROOT / "build")).resolve()
BREVORA_EXE = Path(os.environ.get("BREVORA_EXE", _BUILD / "src" / "brevora.exe")).resolve()
TEST_BIN = Path(os.environ.get("BREVORA_TEST_BIN", _BUILD / "tests")).resolve()
LAUNCHER = TEST_BIN / "launch_helper.exe"
DESKTOP_HOLDER = TEST_BIN / "session_desktop_helper.exe"
TEMPLATE_PREFIX = Path(os.environ.get("BREVORA_TEMPLATE_PREFIX", _ROOT / ".wine-test/template"))


@functools.cache
def linux_user():
    return os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()


class Xvfb:
    """A virtual display of the test's own."""

    def __init__(self, size="1280x1024x24"):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class ProgramTimeout(subprocess.TimeoutExpired):
    """A program that did not end in time, with what it wrote and what else
    was running in its prefix at that moment."""

    def __init__(self, command, timeout, output, stderr, running):
        super().__init__(command, timeout, output=output, stderr=stderr)
        self.running = running

    def __str__(self):
        return (super().__str__() + "\nstderr so far: " + self.stderr.decode(errors="replace") +
                "\nrunning in the prefix: " + ", ".join(self.running))


# The files of the system's libraries, which no test writes: a profile
# shares them with the template as hard links. Copying the whole template
# (some 700 MB, nearly all of it these) for each test case cost more CPU
# than many a test's own work, on a machine with few cores.
SHARED_SUFFIXES = {".dll", ".nls", ".drv", ".ocx", ".sys", ".acm", ".cpl", ".tlb", ".ds", ".msstyles"}


# Services Wine starts with every session that no program here uses (device
# notifications, the event log): started on demand only, they no longer
# cost each of the many sessions the tests start a share of its start.
ON_DEMAND_SERVICES = ("PlugPlay", "Eventlog")


def start_services_on_demand(prefix, names=ON_DEMAND_SERVICES):
    """Makes the named services of a prefix whose session has not started
    yet start on demand rather than with the session."""
    registry = prefix / "system.reg"
    text = registry.read_text(encoding="utf-8")
    for name in names:
        header = "\n[System\\\\CurrentControlSet\\\\Services\\\\%s] " % name
        start = text.index(header)
        end = text.index("\n\n", start + 1)
        block = text[start:end]
        if '"Start"=dword:00000002' not in block:
            raise RuntimeError(f"the template's {name} service does not start with the session")
        text = text[:start] + block.replace('"Start"=dword:00000002', '"Start"=dword:00000003') + text[end:]
    registry.write_text(text, encoding="utf-8")


def copy_template(target):
    """A copy of the template prefix at `target`, its system libraries shared
    with the template. A test that puts its own file in place of one must
    remove the old first: writing into it would write into the template."""
    def copy(source, destination):
        if Path(source).suffix.lower() in SHARED_SUFFIXES:
            os.link(source, destination)
        else:
            shutil.copy2(source, destination)

    shutil.copytree(TEMPLATE_PREFIX, target, symlinks=True, copy_function=copy)


class WineProfile:
    """A fresh Windows user profile: a copy of the template prefix.

    The Wine session starts on the given display, if any, and its desktop
    there with it (session_desktop_helper holds it until the session ends).
    Made lazily, by whichever program first needs a window, and ended soon
    after that program, a desktop on a loaded machine could leave a program
    without one (its first window fails with error 1400: Wine waits 10 s for
    the desktop's process to come up) or be going away under the next.

    Programs run through launch_helper, which reports their Windows exit
    code: Wine SIGKILLs a process whose Linux side is slow to go, so the
    status Linux reports for a clean exit can be -9."""

    def __init__(self, display=None):
        self.root = Path(tempfile.mkdtemp(prefix="brevora-e2e-"))
        # The harness's own files (exit codes, the desktop's), apart from
        # what tests look at.
        self.harness_files = Path(tempfile.mkdtemp(prefix="brevora-e2e-harness-"))
        self.prefix = self.root / "prefix"
        copy_template(self.prefix)
        start_services_on_demand(self.prefix)
        # Debian's Wine names, in the prefix's "wineserver" file, the temporary
        # folder its server's socket lives in, and within it tells prefixes
        # apart only by the inode of their folder. A copied file would put
        # every profile's server in one folder, and an inode freed by a
        # removed profile is soon another's: its `wineserver -k` could then end
        # the new profile's programs (exit code 1, nothing on stderr). Without
        # the file this profile gets a folder of its own.
        (self.prefix / "wineserver").unlink(missing_ok=True)
        self.display = display
        self.finished = []   # (command, exit code, stdout, stderr) of each run(), kept for a failure's record
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": str(self.prefix), "WINEDEBUG": "-all", "WINEARCH": "win64"})
        self.env.pop("DISPLAY", None)
        if display:
            self.env["DISPLAY"] = display
        self.start_session()

    def start_session(self):
        """Starts the prefix's server, services and desktop. No pipe of the
        caller may reach them: they outlive every program and would hold it
        open."""
        self.start_server()
        if self.display:
            self.hold_desktop()
        else:
            subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, timeout=300, **QUIET)

    def start_server(self):
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=120, **QUIET)

    # The desktop holder's exit code when Wine stopped waiting for the
    # desktop's process: that session never gets a shell.
    DESKTOP_WITHOUT_ITS_PROCESS = 5

    def hold_desktop(self):
        """Starts the session's first program, which makes and holds its
        desktop: a program before it could leave a desktop that closes
        while the holder comes up."""
        ready = self.harness_files / "desktop-ready"
        ready.unlink(missing_ok=True)
        errors = self.harness_files / "desktop-holder.stderr"
        # A holder that Wine failed to bring up (it ends at once, having said
        # nothing) is started again, as WindowsProgram does; one whose desktop
        # came up without its process, in a new session.
        for attempt in range(1, WindowsProgram.START_TRIES + 1):
            with open(errors, "wb") as err:
                self.desktop_holder = subprocess.Popen(["wine", str(DESKTOP_HOLDER), windows_path(ready)],
                                                       env=self.env, stdin=subprocess.DEVNULL,
                                                       stdout=subprocess.DEVNULL, stderr=err)
            wait_for(lambda: ready.exists() or self.desktop_holder.poll() is not None, timeout=300, interval=0.05)
            if ready.exists() or self.desktop_holder.poll() is None:
                break
            if self.desktop_holder.returncode == self.DESKTOP_WITHOUT_ITS_PROCESS:
                if attempt == WindowsProgram.START_TRIES:
                    break
                self.end_session()
                self.start_server()
                continue
            if errors.stat().st_size:
                break
        if not ready.exists():
            raise RuntimeError(f"the session's desktop did not come up (holder: {self.desktop_holder.poll()}, "
                               f"{errors.read_bytes().decode(errors='replace')!r}); running: {self.processes()}")

    def end_session(self):
        subprocess.run(["wineserver", "-k"], env=self.env, **QUIET)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120, **QUIET)
        holder = getattr(self, "desktop_holder", None)
        if holder:
            holder.wait(timeout=60)

    @property
    def user_dir(self):
        return self.prefix / "drive_c" / "users" / linux_user()

    @property
    def config_dir(self):
        return self.user_dir / "AppData" / "Roaming" / "Nolmark" / "Brevora" / "config"

    @property
    def temp_dir(self):
        return self.user_dir / "Temp"

    @property
    def database(self):
        return self.config_dir / "config.db"

    def set_registry_value(self, key, name, data, kind="REG_SZ"):
        """Sets a value (the key's default value when `name` is None) in the
        profile's registry with Wine's reg, started through the launcher like
        any program, so a start that Wine fails is made again."""
        value = ["/ve"] if name is None else ["/v", name]
        result = self.run("add", key, *value, "/t", kind, "/d", str(data), "/f", exe="reg")
        if result.returncode != 0:
            raise AssertionError(f"failed to set {key}\\{name or '(default)'} in the registry: "
                                 f"{(result.stdout + result.stderr).decode(errors='replace')}")

    def use_browser(self, program, schemes=("http", "https")):
        """Makes `program` (a Linux path) the profile's browser for web
        addresses of these schemes: it is started with the address."""
        for scheme in schemes:
            self.set_registry_value(rf"HKCR\{scheme}\shell\open\command", None, f'"{windows_path(program)}" "%1"')

    def restart_session(self):
        """Ends every Wine process of the profile and starts a new session,
        which reads what was changed for new sessions (the environment)."""
        self.end_session()
        self.start_session()

    def run(self, *args, timeout=60, env=None, exe=None):
        """Runs brevora.exe (or another program) to its end.

        Its streams go to files, and only the process itself is waited for:
        a Wine service that the program starts on its behalf inherits the
        streams and may outlive it, which would hold a pipe open."""
        run_env = dict(self.env)
        run_env.update(env or {})
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = WindowsProgram(self, exe, args, env=run_env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                running = self.processes()
                process.kill()
                process.wait()
                raise ProgramTimeout(process.args, timeout, read_back(out), read_back(err), running) from None
            self.finished.append((process.args, process.returncode, read_back(out), read_back(err)))
            return subprocess.CompletedProcess(process.args, *self.finished[-1][1:])

    def run_json(self, test, *args, exe, env=None, timeout=180):
        """Runs a helper that answers in JSON lines. Gives its last line and
        its stderr; `test` fails when it did not end well or printed none."""
        result = self.run(*args, exe=exe, env=env, timeout=timeout)
        stderr = result.stderr.decode(errors="replace")
        test.assertEqual(result.returncode, 0, stderr)
        lines = [line for line in result.stdout.decode("utf-8").splitlines() if line.startswith("{")]
        test.assertTrue(lines, result.stdout)
        return json.loads(lines[-1]), stderr

    def pids(self):
        """The process ids of the processes running in this prefix."""
        marker = b"WINEPREFIX=" + str(self.prefix).encode() + b"\0"
        found = []
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and marker in (entry / "environ").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                continue
        return found

    def processes(self):
        """The command lines of the processes running in this prefix."""
        found = []
        for pid in self.pids():
            try:
                found.append(Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip())
            except OSError:
                continue
        return found

    def start(self, *args, env=None, exe=None):
        run_env = dict(self.env)
        run_env.update(env or {})
        return WindowsProgram(self, exe, args, env=run_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    @staticmethod
    def end(process, timeout=30):
        """Ends a program from `start` at once and waits for that process
        alone: a Wine service started on its behalf may hold its streams."""
        if process.poll() is None:
            process.kill()
        process.wait(timeout=timeout)
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()

    def query(self, sql, params=()):
        """Reads the database from Linux; call after the program has exited."""
        connection = sqlite3.connect(str(self.database))
        try:
            return connection.execute(sql, params).fetchall()
        finally:
            connection.close()

    def settings(self):
        return dict(self.query("SELECT key, value FROM settings"))

    def server_folder(self):
        """The temporary folder of this profile's Wine server, if it has one."""
        try:
            name = (self.prefix / "wineserver").read_text().strip()
        except OSError:
            return None
        folder = Path(tempfile.gettempdir()) / name
        return folder if name.startswith("wine-") and "/" not in name and folder.is_dir() else None

    def close(self):
        """Ends the session, and only once its server is gone removes the
        profile, so that no server outlives the folder it was made for."""
        server_folder = self.server_folder()
        self.end_session()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.harness_files, ignore_errors=True)
        if server_folder:
            shutil.rmtree(server_folder, ignore_errors=True)


class WindowsProgram(subprocess.Popen):
    """brevora.exe (or another program) started in a profile through
    launch_helper: `returncode` is the program's Windows exit code once the
    helper has reported it, and Linux's status for the helper otherwise (a
    program killed from outside)."""

    # Wine, on a loaded machine, now and then fails to bring a process up: it
    # ends with exit code 1 before the launcher's first line has run. Nothing
    # of ours ran then, so it is started again, a few times at most.
    START_TRIES = 3

    def __init__(self, profile, exe, args, **popen):
        handle, report = tempfile.mkstemp(prefix="exit-code-", dir=profile.harness_files)
        os.close(handle)
        self.report = Path(report)
        self.report.unlink()
        self.started_marker = Path(report + ".started")
        program = exe or BREVORA_EXE
        program = windows_path(program) if isinstance(program, Path) or "/" in str(program) else str(program)
        # One argument, quoted as Windows programs parse theirs: the launcher
        # hands it to CreateProcess as it stands.
        command_line = subprocess.list2cmdline([program, *map(str, args)])
        command = ["wine", str(LAUNCHER), windows_path(self.report), command_line]
        for attempt in range(1, self.START_TRIES + 1):
            self._start(command, popen)
            if not self._launcher_never_ran() or attempt == self.START_TRIES:
                return
            print(f"Wine did not start the launcher of {program} (exit status {self.returncode}); "
                  f"starting it again", file=sys.stderr)
            for stream in (self.stdin, self.stdout, self.stderr):
                if stream:
                    stream.close()

    def _start(self, command, popen):
        """Popen's start. DEVNULL is opened here for each try: Popen keeps
        the one it opens on the object and closes it after the start, so a
        second start on the same object would close whatever file has its
        number by then."""
        null_streams = {name: open(os.devnull, "r+b") for name, value in popen.items()
                        if name in ("stdin", "stdout", "stderr") and value == subprocess.DEVNULL}
        try:
            super().__init__(command, **{**popen, **null_streams})
        finally:
            for stream in null_streams.values():
                stream.close()

    def _launcher_never_ran(self):
        """Waits until the launcher has run its first line or its process has
        ended; true when it ended without running it."""
        base = super(WindowsProgram, self)
        wait_for(lambda: self.started_marker.exists() or base.poll() is not None, timeout=120, interval=0.02)
        return base.poll() is not None and not self.started_marker.exists() and not self.report.exists()

    # How long, once the program has ended, its streams may take to close.
    DRAIN_GRACE = 10

    def communicate(self, input=None, timeout=None):
        """As Popen's, but ends once the program has ended and what it wrote
        has been read: a Wine service that the program started inherits its
        streams and can hold them open long after it has gone."""
        if input is not None:
            return super().communicate(input, timeout)
        if not hasattr(self, "_drains"):
            self._drains = {name: StreamDrain(getattr(self, name)) for name in ("stdout", "stderr")
                            if getattr(self, name)}
        self.wait(timeout)
        for drain in self._drains.values():
            drain.join(self.DRAIN_GRACE)
        return tuple(self._drains[name].data() if name in self._drains else None for name in ("stdout", "stderr"))

    def _windows_code(self):
        if self.returncode is not None:
            try:
                self.returncode = int(self.report.read_text())
            except (OSError, ValueError):
                pass  # no report: the helper itself was ended
        return self.returncode

    def poll(self):
        super().poll()
        return self._windows_code()

    def wait(self, timeout=None):
        super().wait(timeout)
        return self._windows_code()


class StreamDrain:
    """Reads a stream to its end on a thread of its own."""

    def __init__(self, stream):
        self._chunks = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        try:
            while chunk := stream.read1(65536):
                with self._lock:
                    self._chunks.append(chunk)
        except (OSError, ValueError):
            pass  # closed under us: what was read stands

    def join(self, timeout):
        self._thread.join(timeout)

    def data(self):
        with self._lock:
            return b"".join(self._chunks)


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class BrevoraTestCase(unittest.TestCase):
    """Gives each test a fresh profile, and a display when `needs_display`."""

    needs_display = False

    def setUp(self):
        display = None
        if self.needs_display:
            self.xvfb = Xvfb()
            self.addCleanup(self.xvfb.close)
            display = self.xvfb.display
        self.profile = WineProfile(display)
        self.addCleanup(self.profile.close)
        # Before the profile and the display go: a failure in the clean-ups
        # that run first, or one that ended no test step, is still kept.
        self.addCleanup(lambda: self._failures_seen() and self.keep_state())

    # ---- what a failed test leaves behind --------------------------------------

    def run(self, result=None):
        """Keeps the test's state the moment a step fails, while its program
        and windows are still as the failure found them."""
        global _current_test
        name = self._testMethodName
        method = getattr(self, name)
        self._result, self._state_kept = result, False

        @functools.wraps(method)
        def keeping_state():
            seen = self._failures_seen()
            try:
                method()
            except unittest.SkipTest:
                raise
            except BaseException:
                self.keep_state(traceback.format_exc())
                raise
            if self._failures_seen() > seen:   # a failed subTest
                self.keep_state()

        setattr(self, name, keeping_state)
        _current_test = self
        try:
            return super().run(result)
        finally:
            _current_test = None
            delattr(self, name)

    def _failures_seen(self):
        result = getattr(self, "_result", None)
        if result is None:
            return 0
        return sum(1 for test, _ in result.errors + result.failures if getattr(test, "test_case", test) is self)

    def keep_state(self, failure=None):
        """Copies into artifact_folder() the screen, the program's debug log,
        the streams of the programs the test ran and the files it wrote
        beside its prefix, and what was running in the prefix. What cannot
        be kept is said on stderr, and the test's own failure stands."""
        if self._state_kept or not hasattr(self, "profile"):
            return
        self._state_kept = True
        try:
            self._keep_state(failure)
        except Exception as error:   # the record must never hide the failure
            print(f"the failed test's state was not kept: {error!r}", file=sys.stderr)

    def _keep_state(self, failure):
        profile, folder = self.profile, artifact_folder()
        notes = []
        if failure is None:
            failure = "\n".join(text for test, text in self._result.errors + self._result.failures
                                if getattr(test, "test_case", test) is self)
        notes.append(failure)
        if profile.display:
            try:
                save_screen(profile.env, "failure.png")
            except (OSError, subprocess.SubprocessError) as error:
                notes.append(f"no screenshot: {error}")
        sources = [profile.config_dir / "debug.log"]
        for beside in (profile.root, profile.harness_files):
            if beside.is_dir():
                sources += [path for path in beside.iterdir() if path.is_file()]
        for source in sources:
            if source.is_file() and source.stat().st_size < 20 << 20:
                shutil.copyfile(source, folder / source.name)
        for command, code, stdout, stderr in profile.finished:
            notes.append(f"$ {' '.join(map(str, command))}\nexit code {code}\nstdout:\n"
                         f"{stdout.decode(errors='replace')}\nstderr:\n{stderr.decode(errors='replace')}")
        notes.append("running in the prefix at the failure:\n" + "\n".join(profile.processes()))
        (folder / "failure.txt").write_text("\n\n".join(notes), encoding="utf-8")


# build/Testing/artifacts/<test file>/<Class.test>/: screenshots the tests take
# and the state of a failed test, emptied for each test file when it starts.
ARTIFACTS = Path(os.environ.get("BREVORA_ARTIFACTS", TEST_BIN.parent / "Testing" / "artifacts")).resolve()
_current_test = None


def artifact_file_name():
    for module in (sys.modules.get("__main__"), sys.modules.get(type(_current_test).__module__)):
        name = Path(getattr(module, "__file__", None) or "").stem
        if name.startswith("test_"):
            return name
    return "other"


def artifact_folder():
    """The running test's folder under ARTIFACTS, made when first asked for."""
    folder = ARTIFACTS / artifact_file_name()
    if _current_test is not None:
        folder /= f"{type(_current_test).__name__}.{_current_test._testMethodName}"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def capture_screen(env):
    """The whole screen of the display in `env`: (width, height, its pixels
    as RGB bytes, rows top to bottom)."""
    ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=env, capture_output=True,
                         check=True, timeout=60).stdout
    # P6, then width, height and the largest value, apart by white space;
    # one white-space byte ends the header, and the pixels may begin with
    # bytes that look like white space.
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+\d+\s", ppm)
    width, height = int(header[1]), int(header[2])
    return width, height, ppm[header.end():header.end() + width * height * 3]


def write_png(path, width, height, rgb):
    """RGB bytes as a PNG file. Written here rather than by ImageMagick, which
    took longer to encode a screen than to capture it."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = width * 3
    rows = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def save_screen(env, name):
    """The whole screen of the display in `env`, as a picture in
    artifact_folder(): (its path, width, height, RGB bytes)."""
    path = artifact_folder() / name
    width, height, rgb = capture_screen(env)
    write_png(path, width, height, rgb)
    return path, width, height, rgb


def read_back(file):
    file.seek(0)
    return file.read()


def recorded_addresses(log, timeout=30):
    """The addresses the stand-in browser (WineProfile.use_browser) wrote to
    `log`, once a whole line is there: it makes the file before it writes
    to it. Empty when none came within `timeout`."""
    def whole_lines():
        text = log.read_text(encoding="utf-8") if log.exists() else ""
        return text.splitlines() if text.endswith("\n") else None
    return wait_for(whole_lines, timeout=timeout) or []


def wait_for(predicate, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def main():
    shutil.rmtree(ARTIFACTS / artifact_file_name(), ignore_errors=True)
    unittest.main(verbosity=2)
