#!/usr/bin/python3
"""End to end: the real VostrelleAlarms under harder desktop conditions than the main test.

A private X server and a headless Wayland compositor run side by side, as on a Wayland session
with XWayland, and GDK_BACKEND is not set: the helper must still open its panels as X11 windows
that stay above and on every workspace. The sound server accepts connections and never answers:
a panel must still come up at its alarm's time, not before, while the server keeps the
helper waiting, the helper gives up on the server by itself ("no sound" in its log), and the
next ring, which asks it again, comes up too. A further alarm has a body of about a megabyte,
which must not keep the helper busy while it rings.
Finally, with no X server at all, the helper rings on Wayland and warns that the panel may not
float.

Exits 77 (skipped) when the X server, the compositor or the other tools are not installed.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The main test's session and helpers, imported without leaving compiled files in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import alarms_e2e_test as e2e  # noqa: E402

Failure = e2e.Failure
TOOLS = e2e.TOOLS + ["weston"]
WAYLAND_WARNING = "Vostrelle Alarms: no X11 display"

# How long before an alarm's time its list is handed over, so that the helper's own timer rings
# it. How late the helper rings is measured by the alarms benchmark, from the helper's own
# clock: here the lookups of the panel take their share of busy cores too.
LEAD = 1.5
# How much more of a core a fourth ringing panel may take than the first three take together
# (plus some noise), whatever its body: laying out a whole megabyte keeps the helper near a whole
# core.
EXTRA_SHARE = 0.25


class SilentSoundServer:
    """A Unix socket that accepts every connection and never answers on it."""

    def __init__(self, path):
        self.accepted = 0
        self.connections = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            self.accepted += 1

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


def start_wayland(session):
    """A headless compositor on a socket in the session's runtime folder."""
    name = "wayland-alarms-test"
    session.spawn(["weston", "--backend=headless-backend.so", "--socket=" + name, "--idle-time=0", "--no-config"],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    e2e.wait_for("the Wayland compositor",
                 lambda: os.path.exists(os.path.join(session.env["XDG_RUNTIME_DIR"], name)))
    session.env["WAYLAND_DISPLAY"] = name


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, seconds):
    """The share of one core the process uses over the next `seconds`."""
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def ring_at_time(session, alarms, title, due):
    """Hands over `alarms`; the panel of `title` must come up, and not before `due`. The helper
    has long been listening, so the list is announced once: announcing again would make it read
    the list again just when the alarm is due."""
    e2e.hand_over(session, alarms)
    e2e.wait_for("the panel of %r" % title, lambda: e2e.window_of(session, title))
    if time.time() < due:
        raise Failure("the panel of %r appeared %.3f s before its time" % (title, due - time.time()))


def handled(session, alarm_id):
    state = e2e.read_state(session)
    return state is not None and alarm_id in state["handled"]


def log_text(path):
    with open(path) as f:
        return f.read()


def main():
    args, log_path = e2e.arguments(TOOLS, "helper-desktop.log")
    if args is None:
        return 77

    scratch = tempfile.mkdtemp(prefix="alarms-desktop-")
    session = e2e.Session(scratch)
    session.env.pop("GDK_BACKEND")
    sound_server = None
    try:
        session.start_x()
        session.start_bus("DBUS_SESSION_BUS_ADDRESS")
        session.start_bus("DBUS_SYSTEM_BUS_ADDRESS")
        sound_path = os.path.join(scratch, "silent-sound-server")
        sound_server = SilentSoundServer(sound_path)
        session.env["PULSE_SERVER"] = "unix:" + sound_path
        start_wayland(session)

        helper = e2e.start_helper(session, args.helper, log_path)
        e2e.wait_for("the helper's first state.json", lambda: e2e.read_state(session) is not None,
                     deadline=90)

        # The first panel, due at once, loads what all panels share (styles, fonts); it must
        # appear, but only later rings are timed. It asks the sound server, which stays silent.
        opening = {"id": "quiet-0", "title": "First alarm", "at": time.time()}
        e2e.hand_over(session, [opening])
        panel = e2e.wait_for("the first panel", e2e.announcing_until(
            session, lambda: e2e.window_of(session, opening["title"])))
        states = e2e.run(["xprop", "-id", panel, "_NET_WM_STATE"], session.env).stdout
        for atom in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY"):
            if atom not in states:
                raise Failure("beside Wayland the panel lacks " + atom + ": " + states)

        # A ring from the helper's timer while the server has not answered; its pass saves the
        # state at once too.
        due = time.time() + LEAD
        first = {"id": "quiet-1", "title": "Quiet server", "at": due}
        ring_at_time(session, [opening, first], first["title"], due)
        if not handled(session, "quiet-1"):
            raise Failure("state.json does not hold the ringing alarm as handled")

        # The helper stops waiting for the server by itself (after five seconds of its own), and
        # the next ring asks it again. The deadline only bounds a helper that never gives up: on
        # busy cores the helper's own five seconds start late.
        e2e.wait_for("the helper to give up on the sound server",
                     lambda: "Vostrelle Alarms: no sound: " in log_text(log_path), deadline=60)
        asked = sound_server.accepted
        if asked < 1:
            raise Failure("the helper never asked the sound server")
        due = time.time() + LEAD
        second = {"id": "quiet-2", "title": "Quiet again", "at": due}
        ring_at_time(session, [opening, first, second], second["title"], due)
        if sound_server.accepted <= asked:
            raise Failure("the next ring did not ask the sound server again")

        # A body of a megabyte: the card lays out what it shows, not the whole text (the panel's
        # time is not measured here: sanitizer builds lay out even the shown part slowly).
        short_panels = cpu_share(helper.pid, 3.0)
        body = "\n".join("Line %d of a pasted document, long enough to wrap across the card's width." % i
                         for i in range(13000))
        long_one = {"id": "long-body", "title": "Long body", "body": body, "at": time.time()}
        e2e.hand_over(session, [opening, first, second, long_one])
        e2e.wait_for("the long body's panel", lambda: e2e.window_of(session, long_one["title"]))
        time.sleep(1.0)
        share = cpu_share(helper.pid, 3.0)
        if share > 2 * short_panels + EXTRA_SHARE:
            raise Failure("with a long body ringing too the helper uses %.0f%% of a core, with three short panels "
                          "%.0f%%" % (share * 100, short_panels * 100))

        # Without an X server the panel opens on Wayland, with a warning in the log.
        session.stop(helper)
        e2e.wait_for("the helper to leave the bus", lambda: e2e.helper_gone(session))
        del session.env["DISPLAY"]
        third = {"id": "wayland-1", "title": "Wayland only", "at": time.time()}
        e2e.hand_over(session, [third])
        helper = e2e.start_helper(session, args.helper, log_path)
        e2e.wait_for("the alarm to ring on Wayland", lambda: handled(session, "wayland-1"))
        if WAYLAND_WARNING not in log_text(log_path):
            raise Failure("no warning that only Wayland is there")
        session.stop(helper)
        print("ok: beside a silent sound server panels at their time, X11 beside Wayland; %.0f%% of a core for "
              "three short panels, %.0f%% with a long body besides" % (short_panels * 100, share * 100))
        return 0
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        if os.path.exists(log_path):
            sys.stderr.write("helper output:\n" + log_text(log_path))
        return 1
    finally:
        session.close()
        if sound_server is not None:
            sound_server.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
