#!/usr/bin/python3
"""velkor's message boxes as a user meets them, with a screen reader.

Each test class runs on a desktop of its own that it starts and stops: a
display (a virtual X server, Xvfb, or a headless Weston with no X at all), a
D-Bus session bus and the AT-SPI accessibility bus and registry, which screen
readers such as Orca read the desktop through.  The boxes are found and read
through AT-SPI, as a screen reader finds and reads them, and closed as a user
does: with the OK button's action, or with Enter or Escape pressed on the X
display.  On X the box's place on the screen is checked too, and one box is
read from a screenshot by OCR.

    dialog-gtk_test.py --velkor build/velkor --dialog build/velkor-dialog \\
        [--installed-dialog PATH] [--pictures DIR] CLASS...

CLASS is one of Fallback, X11Boxes, WaylandBoxes and InstalledBoxes (the last
is run by scripts/test-install.sh on an installed velkor).  Exits 77, after
one line saying what is missing, where a program the tests need is not
installed.
"""

import argparse
import ctypes
import errno
import importlib.util
import os
import re
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SKIPPED = 77
OPTIONS = None  # the parsed command line
pyatspi = None  # imported once a session bus is there to connect to

# The usage text of the Linux program, as the user reads it.
USAGE = (
    "Syntax:\n"
    "  Velkor { /F<Filename> [/S] [/O<Offset>] <Source> }\n"
    "  Velkor [/S] <Filename> [/O<Offset>] <Source>\n"
    "\n"
    "  - <Filename>:  File in which to performe the replacement\n"
    "  - <Offset>:  <DecNr> | $<HexNr> | 0<OctNr>\n"
    "  - <Source>:  <String> | $<HexString> | @<Filename>")
USAGE_BOX = USAGE + "\n"
WRONG_SOURCE = "Wrong source specified!\n"

# A detail with what a markup or mnemonic parser would eat ("<b>", "&", "_x"),
# the "@" of a file source, and two bytes that are not UTF-8: 0xFF, shown as
# "ÿ", and 0x80, which is "€" in CP1252 (not a control character).
MARKUP_DETAIL = b"$<b>&@_x</b>\xff\x80"
MARKUP_SEEN = "$<b>&@_x</b>\u00ff\u20ac"
WORDS = " quick brown fox jumps over the lazy dog"
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"

SCREEN = (1280, 1024)
BOX_SECONDS = 30  # how long a box may take to appear
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def repeated(start, unit, length):
    """`unit` repeated after `start`, cut to `length` characters."""
    text = start
    while len(text) < length:
        text += unit
    return text[:length]


def normalised(text):
    return " ".join(text.split())


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # A program the session starts ends when this test process does, even
    # when it is killed outright.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _children():
    """The processes whose parent is this one, by process id."""
    me = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me:
            found.append(int(entry))
    return found


def end_all_children():
    """Ends every process left below this one (this process is their
    subreaper, so a daemon that forked away is among them) and reaps it."""
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        pids = _children()
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                if not _children():
                    break
                time.sleep(0.05)
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def run(command, env, timeout=30):
    """Runs `command` to its end; returns its standard output."""
    return subprocess.run(command, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=timeout,
                          check=False).stdout.decode()


class Session:
    """A desktop of the test's own: a display, a D-Bus session bus and the
    AT-SPI bus on it.  `env` is the environment of a program started on it;
    its home and runtime folders are scratch folders, so nothing lands in the
    real ones."""

    def __init__(self, kind):
        self.kind = kind  # "x11" or "wayland"
        self.scratch = tempfile.mkdtemp(prefix="velkor-desktop-")
        self.processes = []
        self.bus_pid = None
        home = os.path.join(self.scratch, "home")
        runtime = os.path.join(self.scratch, "runtime")
        os.mkdir(home, 0o700)
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                            "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "GDK_BACKEND",
                            "GDK_SCALE", "XAUTHORITY")
               and not k.startswith("XDG_")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   LC_ALL="C.UTF-8")
        self.env = env

    def _start(self, command, **kwargs):
        process = subprocess.Popen(command, env=self.env, preexec_fn=_die_with_parent,
                                   **kwargs)
        self.processes.append(process)
        return process

    def start(self):
        _libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
        if self.kind == "x11":
            self._start_xvfb()
        else:
            self._start_weston()
        self._start_buses()
        global pyatspi
        os.environ.clear()
        os.environ.update(self.env)
        import pyatspi as imported  # pylint: disable=import-outside-toplevel
        pyatspi = imported

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        with open(os.path.join(self.scratch, "xvfb.log"), "wb") as log:
            self._start(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                         "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
                        pass_fds=[write_end], stdout=log, stderr=log)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 1)
            if ready:
                chunk = os.read(read_end, 64)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def _start_weston(self):
        name = "wayland-velkor"
        socket_path = os.path.join(self.env["XDG_RUNTIME_DIR"], name)
        log = os.path.join(self.scratch, "weston.log")
        self._start(["weston", "--backend=headless-backend.so", "--socket=" + name,
                     "--width=%d" % SCREEN[0], "--height=%d" % SCREEN[1],
                     "--idle-time=0", "--no-config", "--log=" + log],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(socket_path):
                probe = socket.socket(socket.AF_UNIX)
                try:
                    probe.connect(socket_path)
                    break
                except OSError:
                    pass
                finally:
                    probe.close()
            time.sleep(0.05)
        else:
            raise RuntimeError("weston did not start")
        self.env["WAYLAND_DISPLAY"] = name

    def _start_buses(self):
        # dbus-launch forks the bus away; being the subreaper, this process
        # still gets it back as a child, and ends it at stop() with the rest.
        launch = subprocess.run(["dbus-launch", "--sh-syntax"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=30, check=False)
        values = dict(re.findall(r"^(DBUS_SESSION_BUS_\w+)='?([^';]*)'?;$",
                                 launch.stdout.decode(), re.MULTILINE))
        if "DBUS_SESSION_BUS_PID" in values:
            self.bus_pid = int(values["DBUS_SESSION_BUS_PID"])
        if "DBUS_SESSION_BUS_ADDRESS" not in values:
            raise RuntimeError("dbus-launch gave no bus address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = values["DBUS_SESSION_BUS_ADDRESS"]
        self._start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            address = run(["dbus-send", "--session", "--print-reply=literal",
                           "--dest=org.a11y.Bus", "/org/a11y/bus",
                           "org.a11y.Bus.GetAddress"], self.env, timeout=10)
            if address.strip():
                return
            time.sleep(0.1)
        raise RuntimeError("the AT-SPI bus did not start")

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        if self.bus_pid:
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for process in reversed(self.processes):
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        end_all_children()
        shutil.rmtree(self.scratch, ignore_errors=True)


class Box:
    """One message box as AT-SPI shows it."""

    def __init__(self, session, app, window):
        self.session = session
        self.window = window
        self.pid = app.get_process_id()
        # GTK draws a title bar of its own on Wayland, a panel holding the
        # caption and a Close button; the box's content is the rest.
        parts = [child for child in window
                 if child.getRole() != pyatspi.ROLE_PANEL]
        self.labels = []
        self.buttons = []
        self.scrollbars = []
        for part in parts:
            self._collect(part)

    def _collect(self, node):
        role = node.getRole()
        if role == pyatspi.ROLE_LABEL:
            self.labels.append(node)
        elif role == pyatspi.ROLE_PUSH_BUTTON:
            self.buttons.append(node)
        elif role == pyatspi.ROLE_SCROLL_BAR:
            self.scrollbars.append(node)
        for child in node:
            self._collect(child)

    @property
    def texts(self):
        """What a screen reader reads in each label, in order: an alert's
        labels are what it reads out as the alert appears."""
        return [label.queryText().getText(0, -1) for label in self.labels]

    @property
    def editable(self):
        """Whether any of the labels takes typing."""
        return any(label.getState().contains(pyatspi.STATE_EDITABLE)
                   for label in self.labels)

    @property
    def button_names(self):
        return [button.name for button in self.buttons]

    def ok_button(self):
        named = [button for button in self.buttons if button.name == "OK"]
        if len(named) != 1:
            raise AssertionError("no single button named OK: %r" % self.button_names)
        return named[0]

    def click_ok(self):
        """Presses OK through its AT-SPI action, as a screen reader does."""
        action = self.ok_button().queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if "click" not in names:
            raise AssertionError("OK has no click action: %r" % names)
        action.doAction(names.index("click"))

    def vertical_scrollbar(self):
        """The scrollbar drawn beside the text, or None."""
        for bar in self.scrollbars:
            if bar.getState().contains(pyatspi.STATE_VERTICAL) and \
               bar.getState().contains(pyatspi.STATE_SHOWING):
                return bar
        return None

    def scroll_position(self):
        value = self.vertical_scrollbar().queryValue()
        return value.currentValue, value.maximumValue

    def extents(self, node=None):
        return (node or self.window).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

    # X11 only from here on.

    def x_window(self):
        """The X window of the box once it is viewable: the visible one
        captioned as it is, of its process."""
        deadline = time.monotonic() + BOX_SECONDS
        while True:
            ids = run(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                       str(self.pid), "--name", "^" + re.escape(self.window.name) + "$"],
                      self.session.env).split()
            if ids or gone(self.pid) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if len(ids) != 1:
            raise AssertionError("X windows of the box: %r" % ids)
        return ids[0]

    def x_geometry(self):
        values = dict(line.split("=", 1) for line in run(
            ["xdotool", "getwindowgeometry", "--shell", self.x_window()],
            self.session.env).split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def press(self, key, done, seconds=5):
        """Presses `key` as a user does: once the box's X window is viewable
        and has the keyboard focus; and again, as a key that seems lost, while
        `done()` is still false a second later, for up to `seconds`.  Returns
        done()."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                run(["xdotool", "windowfocus", "--sync", self.x_window(), "key", key],
                    self.session.env)
            except AssertionError:
                if not done():  # the box went as the key was pressed
                    raise
            second = time.monotonic() + 1
            while time.monotonic() < second:
                if done():
                    return True
                time.sleep(0.05)
            if time.monotonic() > deadline:
                return done()

    def close(self, how):
        if how == "action":
            self.click_ok()
        else:
            self.press(how, lambda: gone(self.pid), BOX_SECONDS)


def drawn_screenshot(box, seconds=BOX_SECONDS):
    """The X window of `box` as xwd takes it, once its text view shows on the
    screen (AT-SPI's showing state) and three screenshots in a row are the
    same: the box has drawn what it draws."""
    window = box.x_window()
    deadline = time.monotonic() + seconds
    shots = []
    while time.monotonic() < deadline:
        showing = all(label.getState().contains(pyatspi.STATE_SHOWING)
                      for label in box.labels) and box.labels
        shot = subprocess.run(["xwd", "-silent", "-id", window], env=box.session.env,
                              stdout=subprocess.PIPE, check=True).stdout
        shots = shots[-2:] + [shot] if showing else []
        if len(shots) == 3 and shots[0] == shots[1] == shots[2]:
            return shot
        time.sleep(0.05)
    raise AssertionError("the box's window kept changing or never showed its text")


def find_box(session, title="velkor", not_pids=(), seconds=BOX_SECONDS):
    """The box captioned `title` on the desktop, of a live process other than
    `not_pids`, once it is shown; waits up to `seconds` for it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                pid = app.get_process_id()
                if pid in not_pids or not os.path.exists("/proc/%d" % pid):
                    continue
                for window in app:
                    if window.name == title and window.getState().contains(
                            pyatspi.STATE_SHOWING):
                        return Box(session, app, window)
            except Exception:  # pylint: disable=broad-except
                continue  # an application that has just gone away
        time.sleep(0.05)
    raise AssertionError("no box captioned %r appeared" % title)


def gone(pid):
    """Whether the process `pid` has ended (or only waits to be reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_gone(pid, seconds=BOX_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if gone(pid):
            return True
        time.sleep(0.05)
    return False


class Run:
    """velkor started in a scratch folder holding t.bin ("0123456789")."""

    def __init__(self, arguments, env, velkor=None, pass_fds=(), file_size_limit=None):
        self.dir = tempfile.mkdtemp(prefix="velkor-run-")
        self.target = os.path.join(self.dir, "t.bin")
        with open(self.target, "wb") as f:
            f.write(b"0123456789")
        self.out = open(os.path.join(self.dir, ".stdout"), "w+b")
        self.err = open(os.path.join(self.dir, ".stderr"), "w+b")
        def limit():
            if file_size_limit is not None:
                # The soft limit, as `ulimit -S -f` sets it; the hard one
                # stays.
                resource.setrlimit(resource.RLIMIT_FSIZE,
                                   (file_size_limit,
                                    resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

        self.process = subprocess.Popen([velkor or OPTIONS.velkor] + arguments,
                                        cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=self.err,
                                        pass_fds=pass_fds, preexec_fn=limit)

    def running(self):
        return self.process.poll() is None

    def finish(self, seconds=60):
        """Waits for the end; returns (exit code, stdout, stderr, t.bin)."""
        try:
            code = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            code = None
        self.out.seek(0)
        self.err.seek(0)
        with open(self.target, "rb") as f:
            result = (code, self.out.read(), self.err.read(), f.read())
        self.close()
        return result

    def close(self):
        """Ends the run and the box it shows, if still there, and removes its
        folder."""
        if self.process.poll() is None:
            for helper in self.helpers():
                os.kill(helper, signal.SIGKILL)
            self.process.kill()
            self.process.wait()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def helpers(self):
        """The process ids of velkor's children."""
        try:
            with open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)) as f:
                return [int(pid) for pid in f.read().split()]
        except OSError:
            return []


class DesktopTest(unittest.TestCase):
    """A test class with a desktop of its own, of `kind`."""
    kind = None
    session = None

    @classmethod
    def setUpClass(cls):
        cls.session = Session(cls.kind)
        try:
            cls.session.start()
        except BaseException:
            cls.session.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def env(self, **extra):
        env = dict(self.session.env)
        env.update(extra)
        return env

    def expect_box(self, box, title, text):
        """The box as a screen reader finds it: an alert captioned `title`
        holding one text, `text` exactly, and one button, OK."""
        self.assertEqual(box.window.name, title)
        self.assertEqual(box.window.getRole(), pyatspi.ROLE_ALERT)
        texts = box.texts
        self.assertEqual(len(texts), 1, texts)
        self.assertEqual(texts[0], text)
        self.assertFalse(box.editable)
        self.assertEqual(box.button_names, ["OK"])

    def failing_run(self, detail, failure_text, closes, env=None, check_box=None,
                    file_size_limit=None):
        """Runs velkor with the failing source `detail` between good ones;
        reads the failure box, which must hold `failure_text`, and the usage
        box that follows, each checked by `check_box(number, box)` too, and
        closes them as `closes` says."""
        run_ = Run(["t.bin", "AB", detail, "/O5", "$5859"], env or self.env(),
                   file_size_limit=file_size_limit)
        try:
            boxes = []
            for number, (text, how) in enumerate(zip((failure_text, USAGE_BOX), closes)):
                box = find_box(self.session, not_pids=[b.pid for b in boxes])
                # The run waits on the box, which a helper of its own shows.
                self.assertTrue(run_.running())
                self.assertIn(box.pid, run_.helpers())
                self.expect_box(box, "velkor", text)
                if check_box:
                    check_box(number, box)
                box.close(how)
                self.assertTrue(wait_gone(box.pid), "the box stayed after " + how)
                boxes.append(box)
            code, out, err, target = run_.finish()
        finally:
            run_.close()  # a box left open by a failure goes too
        self.assertEqual(code, 0)
        self.assertEqual(out + err, b"")
        self.assertEqual(target, b"AB234XY789")


# Failing runs: each detail as typed, and what the failure box holds.
TEXT_CASES = [
    (MARKUP_DETAIL, WRONG_SOURCE + MARKUP_SEEN),
    (repeated("$NO-SPACES-", LETTERS, 3000).encode(),
     WRONG_SOURCE + repeated("$NO-SPACES-", LETTERS, 3000)),
    (repeated("$the", WORDS, 131000).encode(),
     WRONG_SOURCE + repeated("$the", WORDS, 131000)),
    # Laid out whole, as a label does, this takes many minutes.
    (repeated("$", "a\t", 131000).encode(), WRONG_SOURCE + repeated("$", "a\t", 131000)),
]


class X11Boxes(DesktopTest):
    """The boxes on an X display."""
    kind = "x11"

    def test_boxes_are_read_exactly_and_closed_like_a_user_does(self):
        closes = [("action", "Return"), ("Return", "Escape"), ("Escape", "action"),
                  ("Return", "Return")]
        for (detail, seen), how in zip(TEXT_CASES, closes):
            with self.subTest(detail=detail[:20], closes=how):
                self.failing_run(detail, seen, how)

    def test_box_lies_centred_on_the_screen_and_its_text_scrolls(self):
        width, height = SCREEN

        def fits(number, box, long):
            x, y, w, h = box.x_geometry()
            self.assertGreaterEqual(x, 0)
            self.assertGreaterEqual(y, 0)
            self.assertLessEqual(x + w, width)
            self.assertLessEqual(y + h, height)
            self.assertLessEqual(abs(2 * x + w - width), 1, (x, w))
            self.assertLessEqual(abs(2 * y + h - height), 1, (y, h))
            ok = box.extents(box.ok_button())
            self.assertTrue(x <= ok.x and ok.x + ok.width <= x + w and
                            y <= ok.y and ok.y + ok.height <= y + h, (ok, x, y, w, h))
            if number == 0:
                # Lines of about five eighths of the screen.
                self.assertLessEqual(w, width * 7 // 10)
                if long:
                    self.assertGreaterEqual(w, width // 2)

        cases = [
            (repeated("$the", WORDS, 200), False),
            (repeated("$NO-SPACES-", LETTERS, 3000), False),
            (repeated("$the", WORDS, 131000 - 9) + " THE END.", True),
        ]
        for detail, scrolls in cases:
            with self.subTest(length=len(detail)):
                def check(number, box, detail=detail, scrolls=scrolls):
                    fits(number, box, len(detail) > 200)
                    if number == 0:
                        self.assertEqual(box.vertical_scrollbar() is not None, scrolls)
                    if number == 0 and scrolls:
                        self.expect_scrolling(box)

                self.failing_run(detail.encode(), WRONG_SOURCE + detail,
                                 ("Return", "Return"), check_box=check)

    def expect_scrolling(self, box):
        """The text of `box` scrolls with the arrow, Page, Home and End keys
        and the mouse wheel."""
        position, end = box.scroll_position()
        self.assertEqual(position, 0)
        self.assertGreater(end, 0)
        steps = [("Down", lambda p: 0 < p < 100), ("Page_Down", lambda p: p > 300),
                 ("Up", lambda p: 0 < p < 800), ("End", lambda p: p == end),
                 ("Home", lambda p: p == 0)]
        for key, expected in steps:
            self.assertTrue(box.press(key, lambda e=expected: e(box.scroll_position()[0])),
                            key)
        x, y, w, h = box.x_geometry()
        run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 3), "click", "5",
             "click", "5"], self.session.env)
        self.assertTrue(self.settles(box, lambda p: p > 0), "the wheel")
        box.press("Home", lambda: box.scroll_position()[0] == 0)

    @staticmethod
    def settles(box, expected):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if expected(box.scroll_position()[0]):
                return True
            time.sleep(0.05)
        return False

    def test_box_fits_the_screen_at_double_scale(self):
        width, height = SCREEN
        detail = repeated("$the", WORDS, 131000)

        def check(number, box):
            x, y, w, h = box.x_geometry()
            self.assertTrue(0 <= x and x + w <= width and 0 <= y and y + h <= height,
                            (x, y, w, h))
            # Centred to the logical pixel, two screen pixels.
            self.assertLessEqual(abs(2 * x + w - width), 2, (x, w))
            self.assertLessEqual(abs(2 * y + h - height), 2, (y, h))

        self.failing_run(detail.encode(), WRONG_SOURCE + detail, ("Escape", "Escape"),
                         env=self.env(GDK_SCALE="2"), check_box=check)

    def test_text_is_drawn(self):
        """One box read from a screenshot, enlarged three times, by
        tesseract: the message line and the start of the detail, and a word
        too long for a line broken with no hyphen drawn at the break."""
        detail = repeated("$the", WORDS, 200) + " " + LETTERS * 12
        picture = os.path.join(OPTIONS.pictures, "dialog-ocr.png")
        read = []

        def check(number, box):
            if number:
                return
            shot = drawn_screenshot(box)
            subprocess.run(["convert", "xwd:-", "-colorspace", "Gray", "-resize", "300%",
                            "png:" + picture], input=shot, check=True,
                           env=self.session.env)
            read.append(run(["tesseract", picture, "stdout", "--psm", "6"],
                            self.session.env, timeout=120))

        self.failing_run(detail.encode(), WRONG_SOURCE + detail, ("Return", "Return"),
                         check_box=check)
        self.assertIn("Wrong source specified! $the quick brown fox jumps over the lazy dog",
                      normalised(read[0]))
        lines = [line.strip() for line in read[0].splitlines() if line.strip()]
        self.assertGreater(len(lines), 3, read[0])
        self.assertFalse([line for line in lines if line.endswith(("-", "\u2010"))],
                         read[0])

    def test_box_goes_with_velkor_and_holds_nothing_of_its_caller(self):
        """velkor killed while its box is up: the box goes with it, and the
        pipe velkor was given is held by nobody, so a caller waiting for its
        end is not kept waiting by the box."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        run_ = Run(["t.bin", "$zz"], self.env(), pass_fds=[write_end])
        self.addCleanup(run_.close)
        os.close(write_end)
        box = find_box(self.session)
        self.assertIn(box.pid, run_.helpers())
        pipe = "pipe:[%d]" % os.fstat(read_end).st_ino
        fds = "/proc/%d/fd" % box.pid
        held = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
        self.assertNotIn(pipe, held)
        run_.process.kill()
        run_.process.wait()
        self.assertTrue(wait_gone(box.pid, 5), "the box outlived velkor")
        ready, _, _ = select.select([read_end], [], [], 5)
        self.assertTrue(ready, "the caller's pipe is still held")
        self.assertEqual(os.read(read_end, 1), b"")

    def test_helper_shows_its_caption_and_text_as_given(self):
        """The helper alone, as velkor starts it: caption and text with
        markup characters and mnemonics, a text that ends in an empty line,
        and exit code 0 once closed (started by hand, with a pipe rather than
        velkor's socket, it sends no shown byte)."""
        caption = "Cap & <i>_tion</i>"
        text = "a <b>bold</b> &amp; _under\n\n@x\n"
        helper = subprocess.Popen([OPTIONS.dialog, caption], env=self.env(),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(helper.stdout.close)
        self.addCleanup(helper.kill)
        helper.stdin.write(text.encode())
        helper.stdin.close()
        box = find_box(self.session, title=caption)
        self.expect_box(box, caption, text)
        box.close("KP_Enter")
        self.assertEqual(helper.wait(30), 0)
        self.assertEqual(helper.stdout.read(), b"")

    def test_box_goes_to_x_where_the_wayland_display_is_not_there(self):
        """WAYLAND_DISPLAY names a socket that does not exist and DISPLAY
        this X server, as in a shell left over from a Wayland session: the
        boxes appear on X and close from its keyboard."""
        env = self.env(WAYLAND_DISPLAY="velkor-no-such-wayland-socket")

        def on_x(number, box):
            box.x_window()

        self.failing_run(b"$zz", WRONG_SOURCE + "$zz", ("Return", "Escape"),
                         env=env, check_box=on_x)


class WaylandBoxes(DesktopTest):
    """The boxes on a Wayland display, with no X display named (a headless
    Weston: no keyboard there, so each box is closed with its action)."""
    kind = "wayland"

    def test_boxes_are_read_exactly_and_closed_with_their_action(self):
        width, height = SCREEN

        def fits(number, box):
            extents = box.extents()
            self.assertLessEqual(extents.width, width)
            self.assertLessEqual(extents.height, height)

        self.assertNotIn("DISPLAY", self.session.env)
        for detail, seen in TEXT_CASES:
            with self.subTest(detail=detail[:20]):
                self.failing_run(detail, seen, ("action", "action"), check_box=fits)

    def test_boxes_under_a_file_size_limit(self):
        """Under `ulimit -S -f 4`, which velkor keeps for its own writes, a
        box of any size is still shown: the toolkit's shared-memory buffers
        are files too, and the helper takes all the hard limit allows."""
        for detail in ("$zz", repeated("$the", WORDS, 131000)):
            with self.subTest(length=len(detail)):
                self.failing_run(detail.encode(), WRONG_SOURCE + detail,
                                 ("action", "action"), file_size_limit=4096)


class Fallback(unittest.TestCase):
    """Where no box can be shown, velkor's text goes to standard error."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velkor-fallback-")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env["XDG_RUNTIME_DIR"] = self.dir

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_velkor(self, velkor, arguments, **env):
        run_ = Run(arguments, dict(self.env, **env), velkor=velkor)
        self.addCleanup(run_.close)
        return run_.finish(30)

    def test_helper_without_a_display_exits_quietly(self):
        for env in ({"DISPLAY": ":2147483"}, {"WAYLAND_DISPLAY": "no-such-socket"},
                    {"DISPLAY": ":2147483", "WAYLAND_DISPLAY": "no-such-socket"}, {}):
            with self.subTest(env=env):
                result = subprocess.run([OPTIONS.dialog, "velkor"], input=b"text",
                                        env=dict(self.env, **env), capture_output=True,
                                        timeout=30, check=False)
                self.assertEqual(result.returncode, 3)
                self.assertEqual(result.stdout + result.stderr, b"")

    def test_unreachable_display_sends_the_text_to_standard_error(self):
        for env in ({"WAYLAND_DISPLAY": "no-such-socket"},
                    {"WAYLAND_DISPLAY": "no-such-socket", "DISPLAY": ":2147483"}):
            with self.subTest(env=env):
                code, out, err, target = self.run_velkor(
                    OPTIONS.velkor, ["t.bin", "A", "$zz", "B"], **env)
                self.assertEqual(code, 0)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode(), "velkor: Wrong source specified!\n$zz\n"
                                 "velkor: " + USAGE + "\n\n")
                self.assertEqual(target, b"AB23456789")

    def test_mute_display_sends_the_text_to_standard_error_in_time(self):
        """A display that takes the connection and never answers (a frozen
        compositor or X server): a Unix socket named as the Wayland display,
        and a TCP port as the X display.  Each run ends, its texts on standard
        error, after one try at the display: the usage text does not wait on
        it again.  The runs wait side by side."""
        wayland = socket.socket(socket.AF_UNIX)
        wayland.bind(os.path.join(self.dir, "mute"))
        x11 = socket.socket()
        for number in range(97, 200):
            try:
                x11.bind(("127.0.0.1", 6000 + number))
                break
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    raise
        listeners = [wayland, x11]
        for listener in listeners:
            self.addCleanup(listener.close)
            listener.listen(8)
            listener.setblocking(False)
        # And a helper that hangs up without showing its box, then hangs.
        folder = tempfile.mkdtemp(dir=self.dir)
        velkor = os.path.join(folder, "velkor")
        shutil.copy(OPTIONS.velkor, velkor)
        with open(os.path.join(folder, "velkor-dialog"), "w") as f:
            f.write("#!/bin/sh\nexec 0<&-\nexec sleep 600\n")
        os.chmod(os.path.join(folder, "velkor-dialog"), stat.S_IRWXU)
        runs = [Run(["t.bin", "A", "$zz", "B"], dict(self.env, WAYLAND_DISPLAY="mute")),
                Run(["t.bin", "A", "$zz", "B"],
                    dict(self.env, DISPLAY="127.0.0.1:%d" % number)),
                Run(["t.bin", "A", "$zz", "B"], dict(self.env, DISPLAY=":0"),
                    velkor=velkor)]
        for run_, listener in zip(runs, listeners + [None]):
            with self.subTest(display=listener.family if listener else "hung helper"):
                self.addCleanup(run_.close)
                code, out, err, target = run_.finish(60)
                self.assertEqual(code, 0)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode(), "velkor: Wrong source specified!\n$zz\n"
                                 "velkor: " + USAGE + "\n\n")
                self.assertEqual(target, b"AB23456789")
                if not listener:
                    continue
                tries = 0
                while True:
                    try:
                        listener.accept()[0].close()
                        tries += 1
                    except BlockingIOError:
                        break
                self.assertEqual(tries, 1)

    def test_helper_waiting_on_a_mute_display_goes_with_velkor(self):
        """velkor killed while its helper still waits for a display that
        never answers: the helper goes too, with no box to close."""
        mute = socket.socket(socket.AF_UNIX)
        self.addCleanup(mute.close)
        mute.bind(os.path.join(self.dir, "mute"))
        mute.listen(8)
        run_ = Run(["t.bin", "$zz"], dict(self.env, WAYLAND_DISPLAY="mute"))
        self.addCleanup(run_.close)
        deadline = time.monotonic() + 5
        while not run_.helpers() and time.monotonic() < deadline:
            time.sleep(0.02)
        helpers = run_.helpers()
        self.assertEqual(len(helpers), 1)
        # The helper has reached the display: it waits there.
        select.select([mute], [], [], 5)
        run_.process.kill()
        run_.process.wait()
        self.assertTrue(wait_gone(helpers[0], 5), "the helper outlived velkor")

    def test_failing_or_missing_helper_sends_the_text_to_standard_error(self):
        detail = repeated("$zz", "z", 131000)
        helpers = ["exit 1", "kill -KILL $$", "exec 0<&-; sleep 0.2; exit 3", None]
        if OPTIONS.installed_dialog and os.path.exists(OPTIONS.installed_dialog):
            helpers.pop()  # velkor would find the installed one
        for helper in helpers:
            for env in ({"DISPLAY": ":2147483"}, {"WAYLAND_DISPLAY": "wayland-0"}):
                with self.subTest(helper=helper, env=env):
                    folder = tempfile.mkdtemp(dir=self.dir)
                    velkor = os.path.join(folder, "velkor")
                    shutil.copy(OPTIONS.velkor, velkor)
                    if helper is not None:
                        script = os.path.join(folder, "velkor-dialog")
                        with open(script, "w") as f:
                            f.write("#!/bin/sh\n" + helper + "\n")
                        os.chmod(script, stat.S_IRWXU)
                    code, out, err, target = self.run_velkor(
                        velkor, ["t.bin", detail, "AB"], **env)
                    self.assertEqual(code, 0)
                    self.assertEqual(out, b"")
                    self.assertEqual(err.decode(), "velkor: Wrong source specified!\n" +
                                     detail + "\nvelkor: " + USAGE + "\n\n")
                    self.assertEqual(target, b"AB23456789")


class InstalledBoxes(DesktopTest):
    """An installed velkor (--velkor) shows its boxes with the installed
    helper (--dialog) on an X display."""
    kind = "x11"

    def test_installed_velkor_shows_its_boxes_with_the_installed_helper(self):
        def shown_by_helper(number, box):
            self.assertEqual(os.readlink("/proc/%d/exe" % box.pid),
                             os.path.realpath(OPTIONS.dialog))

        self.failing_run(b"$zz", WRONG_SOURCE + "$zz", ("Return", "action"),
                         check_box=shown_by_helper)


NEEDS = {
    "X11Boxes": [("Xvfb", "xvfb"), ("xdotool", "xdotool"), ("xwd", "x11-apps"),
                 ("convert", "imagemagick"), ("tesseract", "tesseract-ocr")],
    "InstalledBoxes": [("Xvfb", "xvfb"), ("xdotool", "xdotool")],
    "WaylandBoxes": [("weston", "weston")],
}
DESKTOP_NEEDS = [("dbus-launch", "dbus-x11"), ("dbus-send", "dbus-bin"),
                 ("/usr/libexec/at-spi-bus-launcher", "at-spi2-core")]


def missing(classes):
    """The first program the classes need that is not installed, as
    "program (package)", or None."""
    for name in classes:
        name = name.split(".")[0]
        if name not in NEEDS:
            continue
        for program, package in NEEDS[name] + DESKTOP_NEEDS:
            if not shutil.which(program):
                return "%s (Debian's %s)" % (program, package)
        if importlib.util.find_spec("pyatspi") is None:
            return "Python's pyatspi (Debian's python3-pyatspi)"
    return None


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--velkor", required=True)
    parser.add_argument("--dialog", required=True)
    parser.add_argument("--installed-dialog", default="")
    parser.add_argument("--pictures", default=tempfile.gettempdir())
    parser.add_argument("classes", nargs="+")
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.velkor = os.path.abspath(OPTIONS.velkor)
    OPTIONS.dialog = os.path.abspath(OPTIONS.dialog)
    # AT-SPI connects to the first desktop's buses for the life of the process.
    if len([name for name in OPTIONS.classes if name.split(".")[0] in NEEDS]) > 1:
        parser.error("one desktop class at a time")
    lacking = missing(OPTIONS.classes)
    if lacking:
        print("SKIPPED: the desktop tests need %s" % lacking)
        return SKIPPED
    # ctest's time limit ends the test with SIGTERM: the desktop still stops.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        result = unittest.main(argv=[sys.argv[0], "-v"] + rest + OPTIONS.classes,
                               exit=False).result
    finally:
        end_all_children()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
