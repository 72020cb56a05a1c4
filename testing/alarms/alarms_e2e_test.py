#!/usr/bin/python3
"""End to end: the real VostrelleAlarms under a private X server and D-Bus session.

An alarm due now is handed over the way the bridge does it ("alarms.json" in the hand-off
folder, then the D-Bus signal "<application id>.alarms.changed"); its panel must appear above
another window at its place and size; a click on "Snooze · 10 min" closes it and leaves the
snoozed copy in "state.json"; a restarted helper does not ring the handled alarm again. A
screenshot of the card is kept in the artifacts folder and checked at a few pixels, including
its rounded corners, which show the window beneath although no compositor runs (the window is
cut to the card's outline; once a compositor claims the screen, a new panel is a clear window
with an alpha channel instead). On the second
helper, dragging the card's background moves the panel, "Open Vostrelle" launches the
application's desktop entry and leaves the panel,
"Dismiss" closes it, logind's PrepareForSleep(false) on a private system bus makes the helper
look again at once, and an alarm a second ahead rings from the helper's timer.

Exits 77 (skipped) when the X server, xdotool or the other tools are not installed.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

APP_ID = "org.example.VostrelleTest"
TOOLS = ["Xvfb", "xdpyinfo", "xdotool", "xwininfo", "xprop", "import", "convert", "dbus-daemon", "gdbus",
         "xmessage"]
MODULES = ["dbusmock"]
SCREEN = (1280, 1024)
# The longest the helper waits between two passes of its own (AlarmClock::kLongestWait).
LONGEST_WAIT = 60.0
PANEL = (380, 460)

# The card's palette.
BG = (232, 220, 197)
INK = (44, 31, 14)
ACCENT = (156, 107, 46)
ACCENT_BG = tuple(round(b * 0.87 + a * 0.13) for b, a in zip(BG, ACCENT))


class Failure(Exception):
    pass


def wait_for(what, condition, deadline=30.0):
    """Polls `condition` until it gives a true value, which it returns; fails after `deadline`."""
    end = time.monotonic() + deadline
    pause = 0.02
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(pause)
        pause = min(pause * 2, 0.25)


def run(args, env, check=True):
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=30)
    if check and done.returncode != 0:
        raise Failure(" ".join(args) + " failed: " + done.stderr.strip())
    return done


class Session:
    def __init__(self, scratch):
        self.scratch = scratch
        self.processes = []
        self.env = dict(os.environ)
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "FLATPAK_ID"):
            self.env.pop(key, None)
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        runtime = os.path.join(scratch, "run")
        os.makedirs(runtime, mode=0o700)
        self.env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(scratch, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            # No sound server: the tone must fall back to the log line and the bell.
            "PULSE_SERVER": "unix:" + os.path.join(scratch, "no-sound-server"),
        })

    def spawn(self, args, **kwargs):
        process = subprocess.Popen(args, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def start_x(self):
        """Starts a private X server. Other X servers on a shared machine may run without lock
        files, so a display counts as ours only once its lock names our server and it answers;
        otherwise another free number is tried."""
        numbers = random.Random(os.getpid()).sample(range(100, 30000), 8)
        for number in numbers:
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            display = ":%d" % number
            # -noreset: by default the server resets when its last client leaves, and a client
            # connecting meanwhile is refused.
            server = self.spawn(["Xvfb", display, "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp",
                                 "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def ours():
                try:
                    with open("/tmp/.X%d-lock" % number) as lock:
                        owner = int(lock.read().strip() or 0)
                except (OSError, ValueError):
                    return False
                return owner == server.pid and run(["xdpyinfo", "-display", display], self.env,
                                                   check=False).returncode == 0

            if wait_for("the X server", lambda: ours() or server.poll() is not None) and server.poll() is None:
                self.env["DISPLAY"] = display
                return
            self.stop(server)
        raise Failure("no private X server could be started")

    def start_bus(self, variable):
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            raise Failure("dbus-daemon did not start")
        self.env[variable] = address

    def start_logind(self):
        """A stand-in logind on the private system bus, whose signals the test sends."""
        self.spawn(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the logind stand-in", lambda: "true" in run(
            ["gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.login1"], self.env, check=False).stdout)

    def prepare_for_sleep(self, sleeping):
        run(["gdbus", "call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
             "/org/freedesktop/login1", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
             "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[<%s>]" % ("true" if sleeping else "false")],
            self.env)

    def stop(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def close(self):
        for process in reversed(self.processes):
            self.stop(process)


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]


def xlib(session):
    """Xlib and a connection to the session's display."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 \
        + [ctypes.c_ulong] * 2
    x11.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(session.env["DISPLAY"].encode())
    if not display:
        raise Failure("cannot open the X display")
    return x11, display


def claim_compositor(session):
    """Takes the compositing manager's selection of screen 0, as a compositor does, so that GTK
    counts the screen as composited (nothing blends here: clear pixels show black). Answers the
    connection; closing it gives the selection up."""
    x11, display = xlib(session)
    window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
    x11.XSetSelectionOwner(display, x11.XInternAtom(display, b"_NET_WM_CM_S0", 0), window, 0)
    x11.XSync(display, 0)
    return lambda: x11.XCloseDisplay(display)


def ask_window_manager_close(session, window):
    """Sends the window the request a window manager sends when the user closes it."""
    x11, display = xlib(session)
    event = XEvent()
    event.message.type = 33  # ClientMessage
    event.message.window = int(window)
    event.message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.message.format = 32
    event.message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.message.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def window_of(session, title):
    done = run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], session.env, check=False)
    ids = done.stdout.split()
    return ids[0] if ids else None


def geometry(session, window):
    fields = {}
    for line in run(["xwininfo", "-id", window], session.env).stdout.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
            int(fields["Width"]), int(fields["Height"]))


def depth_and_shape(session, window):
    """The window's depth and whether it has a bounding shape."""
    info = run(["xwininfo", "-id", window, "-shape"], session.env).stdout
    depth = next(int(line.split(":")[1]) for line in info.splitlines() if line.strip().startswith("Depth:"))
    return depth, "Window shape extents:" in info


def top_level_order(session):
    """Ids of the root's children as the server stacks them; xwininfo lists the top one first."""
    lines = run(["xwininfo", "-root", "-children"], session.env).stdout.splitlines()
    return [int(line.split()[0], 16) for line in lines if line.strip().startswith("0x")]


def screenshot(session, path):
    """Saves the whole screen as `path` and answers a reader of its pixels."""
    run(["import", "-window", "root", path], session.env)
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    width = SCREEN[0]

    def pixel(x, y):
        i = (y * width + x) * 3
        return tuple(raw[i:i + 3])

    return pixel


def near(colour, expected, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def closer(colour, to, than):
    """Whether `colour` lies nearer `to` than `than`: an anti-aliased thin line counts."""
    return sum(abs(a - b) for a, b in zip(colour, to)) < sum(abs(a - b) for a, b in zip(colour, than))


def alarms_folder(session):
    return os.path.join(session.env["XDG_DATA_HOME"], APP_ID, "Alarms")


def announce(session):
    run(["gdbus", "emit", "--session", "--object-path", "/" + APP_ID.replace(".", "/") + "/alarms",
         "--signal", APP_ID + ".alarms.changed"], session.env)


def hand_over(session, alarms):
    folder = alarms_folder(session)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "alarms.json")
    with open(path + ".tmp", "w") as f:
        json.dump(alarms, f)
    os.chmod(path + ".tmp", 0o600)
    os.replace(path + ".tmp", path)
    announce(session)


def announcing_until(session, condition):
    """`condition`, announcing the list again each second while it is false: a helper that has
    just started may not yet have its subscription at the bus (it is sent without waiting), and
    a repeated announcement only makes it read the same list again."""
    last = [time.monotonic()]

    def check():
        value = condition()
        if not value and time.monotonic() - last[0] > 1.0:
            announce(session)
            last[0] = time.monotonic()
        return value

    return check


def helper_gone(session):
    """Whether the bus has seen the helper go, so that a new one becomes the primary instance."""
    return "false" in run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                           APP_ID + ".alarms"], session.env, check=False).stdout


def read_state(session):
    try:
        with open(os.path.join(alarms_folder(session), "state.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def start_helper(session, helper, log_path):
    # Started as the bridge's autostart entry would start it: under "<application id>.alarms".
    session.env["GIO_LAUNCHED_DESKTOP_FILE"] = os.path.join(session.scratch, APP_ID + ".alarms.desktop")
    log = open(log_path, "a")
    process = session.spawn([helper], stdout=log, stderr=log)
    log.close()
    return process


def arguments(tools, log_name):
    """The command line and a fresh path for the helper's log in the artifacts folder; None for
    both (said on standard output) when one of `tools` or MODULES is not installed."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()

    missing = [tool for tool in tools if shutil.which(tool) is None]
    missing += [module for module in MODULES if subprocess.run(
        ["/usr/bin/python3", "-c", "import " + module], capture_output=True).returncode != 0]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return None, None
    os.makedirs(args.artifacts, exist_ok=True)
    log_path = os.path.join(args.artifacts, log_name)
    if os.path.exists(log_path):
        os.remove(log_path)
    return args, log_path


def main():
    args, log_path = arguments(TOOLS, "helper.log")
    if args is None:
        return 77

    scratch = tempfile.mkdtemp(prefix="alarms-e2e-")
    session = Session(scratch)
    try:
        session.start_x()
        session.start_bus("DBUS_SESSION_BUS_ADDRESS")
        session.start_bus("DBUS_SYSTEM_BUS_ADDRESS")
        session.start_logind()
        # The desktop application's entry, which "Open Vostrelle" launches.
        opened = os.path.join(scratch, "application-opened")
        applications = os.path.join(session.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, APP_ID + ".desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Vostrelle\nExec=/usr/bin/touch %s\n" % opened)
        # Another window where the panel will appear; the panel must come up above it.
        other = session.spawn(["xmessage", "-geometry", "700x600+300+200", "another application"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

        def other_shown():
            if other.poll() is not None:
                raise Failure("xmessage ended (%s): %s" % (other.returncode, other.stderr.read()))
            return window_of(session, "xmessage")

        other_window = wait_for("the other window", other_shown)

        helper = start_helper(session, args.helper, log_path)
        # The first pass writes the state, after the helper has subscribed to the signal. Its
        # start (toolkit, fonts) is the slowest step on busy cores: the deadline only bounds a
        # helper that never writes it.
        wait_for("the helper's first state.json", lambda: read_state(session) is not None, deadline=90)

        # What lies under the panel's corners before it appears: a screen without a compositor
        # must still show it there, not black.
        expected_x = SCREEN[0] // 2 - PANEL[0] // 2
        expected_y = SCREEN[1] // 2 - PANEL[1] // 2
        corners = [(expected_x + dx, expected_y + dy) for dx in (1, PANEL[0] - 2) for dy in (1, PANEL[1] - 2)]
        beneath = screenshot(session, os.path.join(args.artifacts, "before.png"))
        under_corners = [beneath(cx, cy) for cx, cy in corners]
        if any(near(p, (0, 0, 0), 16) for p in under_corners):
            raise Failure("the window under the panel is black at a corner: %s" % (under_corners,))

        now = time.time()
        # Title only: the card keeps its 380 x 460 (a tag and a body make it grow with our fonts).
        title = "Stand-up"
        hand_over(session, [
            {"id": "e2e-1", "title": title, "at": now},
            {"id": "broken", "at": now},  # no title: skipped alone
            {"id": "e2e-later", "title": "Later", "at": now + 7200},
        ])
        panel = wait_for("the ringing panel", announcing_until(session, lambda: window_of(session, title)))

        x, y, width, height = geometry(session, panel)
        if depth_and_shape(session, panel) != (24, True):
            raise Failure("without a compositor the panel is not an opaque window cut to the card: depth %d, "
                          "shaped %s" % depth_and_shape(session, panel))
        if (width, height) != PANEL or (x, y) != (expected_x, expected_y):
            raise Failure("panel at %d,%d size %dx%d, expected %d,%d size %dx%d"
                          % (x, y, width, height, expected_x, expected_y, PANEL[0], PANEL[1]))
        states = run(["xprop", "-id", panel, "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_USER_TIME"],
                     session.env).stdout
        for atom in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR"):
            if atom not in states:
                raise Failure("panel lacks " + atom + ": " + states)
        if "_NET_WM_USER_TIME(CARDINAL) = 0" not in states:
            raise Failure("panel would take the focus when shown: " + states)
        order = top_level_order(session)
        frame = int(run(["xdotool", "search", "--name", "^%s$" % title], session.env).stdout.split()[0])
        if frame not in order or int(other_window) not in order or order.index(frame) > order.index(int(other_window)):
            raise Failure("panel %s is not stacked above the other window %s: %s" % (frame, other_window, order))

        shot_path = os.path.join(args.artifacts, "ringing-card.png")
        pixel = wait_for("the card drawn", lambda: (lambda p: p if near(p(x + 14, y + 230), BG, 4) else None)(
            screenshot(session, shot_path)))
        # The rounded corners show the window beneath (the panel is cut to the card's outline),
        # while the card's top edge is its own.
        if [pixel(cx, cy) for cx, cy in corners] != under_corners:
            raise Failure("the panel's corners hide what lies beneath: %s, expected %s"
                          % ([pixel(cx, cy) for cx, cy in corners], under_corners))
        if not near(pixel(x + PANEL[0] // 2, y + 2), BG, 6):
            raise Failure("the card does not reach its top edge: %s" % (pixel(x + PANEL[0] // 2, y + 2),))
        # Loose checks against the design: the card's colour, the clock in ink, the pale disc
        # behind the icon, the filled Dismiss pill and the outlined Snooze pill.
        column = [pixel(x + PANEL[0] // 2 + 40, row) for row in range(y, y + height)]
        if not any(near(p, ACCENT_BG, 6) for p in column):
            raise Failure("no disc in accentBg behind the icon")
        clock_area = [pixel(px, py) for px in range(x + 28, x + width - 28) for py in range(y + 28, y + 110)]
        darkest = min(clock_area, key=sum)
        if not near(darkest, INK, 40):
            raise Failure("clock is not drawn in ink: darkest %s" % (darkest,))
        dismiss_x = x + 28 + (PANEL[0] - 56 - 12) * 3 // 4 + 12
        dismiss_rows = [row for row in range(y, y + height) if near(pixel(x + PANEL[0] - 28 - 12, row), ACCENT, 6)]
        if len(dismiss_rows) < 20:
            raise Failure("no filled Dismiss pill")
        button_y = (dismiss_rows[0] + dismiss_rows[-1]) // 2
        if not near(pixel(dismiss_x - 60, button_y), ACCENT, 6):
            raise Failure("Dismiss pill not filled with accent")
        snooze_x = x + 28 + (PANEL[0] - 56 - 12) // 4
        if not near(pixel(x + 28 + 8, button_y), BG, 6):
            raise Failure("Snooze pill is not clear inside")
        if not any(closer(pixel(px, button_y), ACCENT, BG) for px in range(x + 20, x + 40)):
            raise Failure("Snooze pill has no accent outline")

        run(["xdotool", "mousemove", str(snooze_x), str(button_y), "click", "1"], session.env)
        wait_for("the panel to close", lambda: window_of(session, title) is None)

        def snoozed():
            state = read_state(session)
            return state if state and state["snoozed"] else None

        state = wait_for("the snoozed copy in state.json", snoozed)
        copy = state["snoozed"][0]
        if not (copy["id"].startswith("e2e-1.snooze.") and copy["title"] == title
                and abs(copy["at"] - now - 600) < 60 and copy["id"] == "e2e-1.snooze.%d" % int(copy["at"])):
            raise Failure("unexpected snoozed copy: %s" % (copy,))
        if state["handled"].get("e2e-1") != now:
            raise Failure("e2e-1 not handled with its time: %s" % (state,))

        # A restarted helper reads the same list and must not ring e2e-1 again; e2e-2, due now
        # and listed after it, shows that the first pass ran.
        session.stop(helper)
        wait_for("the first helper to leave the bus", lambda: helper_gone(session))
        # Long enough to be cut to two lines: the card keeps its width.
        second_title = "Second alarm for the quarterly planning review with the whole design group"
        hand_over_list = [
            {"id": "e2e-1", "title": title, "at": now},
            {"id": "e2e-2", "title": second_title, "body": "Room 4, bring the sketches", "at": time.time(),
             "tag": "Work"},
        ]
        hand_over(session, hand_over_list)
        helper = start_helper(session, args.helper, log_path)
        second = wait_for("the second alarm's panel", lambda: window_of(session, second_title))
        if window_of(session, title) is not None:
            raise Failure("the handled alarm rang again after a restart")
        second_x, second_y, second_width, second_height = geometry(session, second)
        if (second_x, second_y) != (expected_x, expected_y):
            raise Failure("the second alarm's panel is not the first on screen")
        if second_width != PANEL[0]:
            raise Failure("a long title widened the card to %d" % second_width)

        # "Open Vostrelle" (centred below the pills) opens the application and leaves the panel.
        run(["xdotool", "mousemove", str(second_x + PANEL[0] // 2), str(second_y + second_height - 28 - 8),
             "click", "1"], session.env)
        wait_for("the application to be opened", lambda: os.path.exists(opened))
        if window_of(session, second_title) is None:
            raise Failure("Open Vostrelle closed the panel")
        # A window manager's close request leaves the panel ringing: only its buttons close it.
        ask_window_manager_close(session, second)
        if window_of(session, second_title) is None:
            raise Failure("a close request took the panel away")

        # Dragging the card by its background moves the panel (GTK moves it itself when no
        # window manager does).
        run(["xdotool", "mousemove", str(second_x + 14), str(second_y + 200), "mousedown", "1", "mousemove",
             str(second_x + 34), str(second_y + 215), "mousemove", str(second_x + 54), str(second_y + 230),
             "mouseup", "1"], session.env)
        wait_for("the dragged panel", lambda: geometry(session, second)[:2] == (second_x + 40, second_y + 30),
                 deadline=10)
        second_x, second_y = second_x + 40, second_y + 30

        # A pressed pill is drawn at opacity 0.75 (released away from it, so that it stays).
        pill_y = second_y + second_height - 28 - 19 - 12 - 21
        dismiss_x = second_x + PANEL[0] - 28 - 40
        pressed = tuple(round(a * 0.75 + b * 0.25) for a, b in zip(ACCENT, BG))
        run(["xdotool", "mousemove", str(dismiss_x), str(pill_y), "mousedown", "1"], session.env)
        wait_for("the pressed Dismiss pill", lambda: near(
            screenshot(session, os.path.join(args.artifacts, "pressed.png"))(second_x + PANEL[0] - 28 - 12, pill_y),
            pressed, 8))
        run(["xdotool", "mousemove", "5", "5", "mouseup", "1"], session.env)
        # Dismiss (the right pill) closes it without a snoozed copy.
        run(["xdotool", "mousemove", str(dismiss_x), str(pill_y), "click", "1"], session.env)
        wait_for("the second panel to close", lambda: window_of(session, second_title) is None)
        state = wait_for("e2e-2 handled", lambda: (lambda st: st if st and "e2e-2" in st["handled"] else None)(
            read_state(session)))
        if any(alarm["id"].startswith("e2e-2") for alarm in state["snoozed"]):
            raise Failure("Dismiss left a snoozed copy: %s" % (state,))

        # From here on the screen counts as composited: a new panel keeps its alpha channel and
        # is not cut to the card's outline.
        release_compositor = claim_compositor(session)

        # Waking from sleep runs a pass at once (its save replaces state.json) instead of at the
        # helper's next timer, a minute after its last pass: told apart by when the helper saved,
        # not by how long the test waited, so that busy cores cannot mistake one for the other.
        state_path = os.path.join(alarms_folder(session), "state.json")
        before = os.stat(state_path)
        next_timer = before.st_mtime + LONGEST_WAIT - 1
        woken = time.time()
        session.prepare_for_sleep(True)
        session.prepare_for_sleep(False)
        after = wait_for("a pass after waking", lambda: (lambda now: now if now.st_ino != before.st_ino else None)(
            os.stat(state_path)), deadline=LONGEST_WAIT + 30)
        if woken < next_timer <= after.st_mtime:
            raise Failure("no pass after waking: the next came with the helper's timer, %.1f s after the last"
                          % (after.st_mtime - before.st_mtime))

        # An alarm a second ahead rings from the helper's own timer, not before its time.
        due = time.time() + 1.0
        hand_over(session, [{"id": "e2e-3", "title": "Third alarm", "at": due}])
        third = wait_for("the timed alarm's panel", lambda: window_of(session, "Third alarm"))
        if time.time() < due:
            raise Failure("the timed alarm rang %.3f s early" % (due - time.time()))
        if depth_and_shape(session, third) != (32, False):
            raise Failure("with a compositor the panel is not a clear, uncut window: depth %d, shaped %s"
                          % depth_and_shape(session, third))
        release_compositor()
        session.stop(helper)

        with open(log_path) as f:
            log = f.read()
        for line in ("Vostrelle Alarms: no sound: ",
                     'Vostrelle Alarms: skipped 1 unreadable alarm in alarms.json (first: Alarm: missing required '
                     'key "title")'):
            if line not in log:
                raise Failure("missing log line %r in:\n%s" % (line, log))
        session.stop(other)
        print("ok: panel at %d,%d, snoozed as %s; screenshot %s" % (x, y, copy["id"], shot_path))
        return 0
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        if os.path.exists(log_path):
            with open(log_path) as f:
                sys.stderr.write("helper output:\n" + f.read())
        return 1
    finally:
        session.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
