#!/usr/bin/python3
"""End to end: the real VostrelleAlarms under harder desktop conditions than the main test.

A private X server and a headless Wayland compositor run side by side, as on a Wayland session
with XWayland, and GDK_BACKEND is not set: the helper must still open its panels as X11 windows
that stay above and on every workspace. The sound server accepts connections and never answers:
each panel must still be on screen within a second of its alarm's time, at the first ring and at
a later one, and the helper gives up on the server by itself ("no sound" in its log). The later
alarm has a body of about a megabyte, which must not keep the helper busy while it rings.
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

# How late a panel may appear after its alarm's time.
ON_TIME = 1.0
# How much more of a core a second ringing panel may take than the first one takes (plus some
# noise), whatever its body: laying out a whole megabyte keeps the helper near a whole core.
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


def ring_on_time(session, alarms, title, due):
    """Hands over `alarms` and answers the panel of `title`, which must be on screen within
    ON_TIME of `due`."""
    e2e.hand_over(session, alarms)
    check = e2e.announcing_until(session, lambda: e2e.window_of(session, title))
    end = time.monotonic() + 30
    while True:
        panel = check()
        if panel:
            break
        if time.monotonic() > end:
            raise Failure("the panel of %r did not appear" % title)
        time.sleep(0.03)
    late = time.time() - due
    if late > ON_TIME:
        raise Failure("the panel of %r appeared %.2f s after its time" % (title, late))
    return panel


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
        e2e.wait_for("the helper's first state.json", lambda: e2e.read_state(session) is not None)

        # The first ring, from the helper's timer; its pass saves the state at once too.
        due = time.time() + 1.0
        first = {"id": "quiet-1", "title": "Quiet server", "at": due}
        panel = ring_on_time(session, [first], first["title"], due)
        if not handled(session, "quiet-1"):
            raise Failure("state.json does not hold the ringing alarm as handled")
        states = e2e.run(["xprop", "-id", panel, "_NET_WM_STATE"], session.env).stdout
        for atom in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY"):
            if atom not in states:
                raise Failure("beside Wayland the panel lacks " + atom + ": " + states)

        # The helper stops waiting for the server by itself, and the next ring asks it again.
        e2e.wait_for("the helper to give up on the sound server",
                     lambda: "Vostrelle Alarms: no sound: " in log_text(log_path), deadline=20)
        asked = sound_server.accepted
        if asked < 1:
            raise Failure("the helper never asked the sound server")
        one_panel = cpu_share(helper.pid, 3.0)

        body = "\n".join("Line %d of a pasted document, long enough to wrap across the card's width." % i
                         for i in range(13000))
        due = time.time() + 1.0
        second = {"id": "quiet-2", "title": "Long body", "body": body, "at": due}
        ring_on_time(session, [first, second], second["title"], due)
        if sound_server.accepted <= asked:
            raise Failure("the second ring did not ask the sound server again")

        # Both panels ring on; the card lays out what it shows, not the whole body.
        time.sleep(1.0)
        share = cpu_share(helper.pid, 3.0)
        if share > 2 * one_panel + EXTRA_SHARE:
            raise Failure("with a long body ringing the helper uses %.0f%% of a core, with one short one %.0f%%"
                          % (share * 100, one_panel * 100))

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
        print("ok: on time beside a silent sound server, X11 beside Wayland; %.0f%% of a core for one short panel, "
              "%.0f%% with a long body besides" % (one_panel * 100, share * 100))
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
