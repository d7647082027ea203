#!/usr/bin/env python3
"""The real program as one copy per desktop session (run under session.py --wm): no tray host, so
after the settings window is closed, starting the program again is the way back; a second start
shows the first copy's window and ends with 0; SIGTERM and SIGINT end the program as "quit" does;
the hotkey fires with Scroll Lock on; without a session bus the program runs as the only copy.

    instance_test.py PROGRAM
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke_test import MAIN_TITLE, WAIT, check, ended_cleanly, run, run_checks, wait_for, windows  # noqa: E402

BUS_NAME = "io.mirelon.dalnik"
PREFS = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), BUS_NAME, "prefs.json")
PREFS_TEXT = '{\n  "hotkey": "ctrl+space",\n  "sounds": true\n}'


def name_owned(name):
    reply = run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name)
    return "true" in reply


def copies_running(program_path):
    """Processes of the program on this desktop, found by their executable and display."""
    target = os.path.realpath(program_path)
    ours = b"DISPLAY=" + os.environ["DISPLAY"].encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != target:
                continue
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if ours in environ.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def focused_main(program):
    main = windows(program.pid, MAIN_TITLE, True)
    return main and run("xdotool", "getwindowfocus").strip() == str(main[0]) and main[0]


def start(program_path, log, env=None):
    program = subprocess.Popen([program_path], stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
    main = wait_for("the focused settings window", lambda: focused_main(program), program)
    if env is None:
        wait_for(f"the bus name {BUS_NAME}", lambda: name_owned(BUS_NAME), program)
    return program, main


def end_with(program, sig):
    program.send_signal(sig)
    ended_cleanly(program, sig.name)
    check(not name_owned(BUS_NAME), f"{BUS_NAME} is still owned after {sig.name}")


def second_start_shows_the_first(program_path, log):
    os.makedirs(os.path.dirname(PREFS), exist_ok=True)
    with open(PREFS, "w") as prefs:
        prefs.write(PREFS_TEXT)
    before = os.stat(PREFS)
    first, main = start(program_path, log)
    try:
        # Alt+F4 is openbox's close: a close request, which hides the window. No tray host runs.
        run("xdotool", "key", "alt+F4")
        wait_for("the settings window hidden", lambda: not windows(first.pid, MAIN_TITLE, True) or None, first)

        began = time.monotonic()
        second = subprocess.run([program_path], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=WAIT)
        print(f"instance: the second start ended in {(time.monotonic() - began) * 1000:.0f} ms")
        check(second.returncode == 0, f"the second start ended with {second.returncode}: {second.stderr}")
        check(second.stderr == "", f"the second start wrote: {second.stderr!r}")
        shown = wait_for("the settings window shown and focused again", lambda: focused_main(first), first)
        check(shown == main, "another settings window was shown")
        check(copies_running(program_path) == [first.pid], f"copies running: {copies_running(program_path)}")
        after = os.stat(PREFS)
        check((after.st_mtime_ns, after.st_size) == (before.st_mtime_ns, before.st_size), "prefs.json was written")
    finally:
        if first.poll() is None:
            end_with(first, signal.SIGTERM)


def interrupt_ends_cleanly(program_path, log):
    program, _ = start(program_path, log)
    end_with(program, signal.SIGINT)


def hotkey_fires_with_scroll_lock_on(program_path, log):
    # Scroll Lock as a locking modifier, as some layouts map it; no device token is stored, so a
    # press shows the settings window.
    run("xmodmap", "-e", "add mod3 = Scroll_Lock")
    program, main = start(program_path, log)
    try:
        run("xdotool", "key", "alt+F4")
        wait_for("the settings window hidden", lambda: not windows(program.pid, MAIN_TITLE, True) or None, program)
        run("xdotool", "key", "Scroll_Lock")
        run("xdotool", "key", "ctrl+space")
        shown = wait_for("the settings window shown by the hotkey", lambda: focused_main(program), program)
        check(shown == main, "another settings window was shown")
    finally:
        run("xdotool", "key", "Scroll_Lock")
        run("xmodmap", "-e", "remove mod3 = Scroll_Lock")
        if program.poll() is None:
            end_with(program, signal.SIGTERM)


def runs_without_a_session_bus(program_path, log):
    no_bus = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
    program, _ = start(program_path, log, no_bus)
    end_with(program, signal.SIGTERM)


def main():
    return run_checks("instance", __doc__, [second_start_shows_the_first, interrupt_ends_cleanly, hotkey_fires_with_scroll_lock_on,
                                    runs_without_a_session_bus])


if __name__ == "__main__":
    sys.exit(main())
