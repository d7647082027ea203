#!/usr/bin/env python3
"""What the real program says at start on standard error (run under session.py --wm): one line
when the desktop session is a Wayland one, as told by XDG_SESSION_TYPE or WAYLAND_DISPLAY, and
nothing otherwise; never WebKit's warning about the GL that the program switches off itself.

    session_notice_test.py PROGRAM
"""
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke_test import MAIN_TITLE, check, ended_cleanly, run_checks, wait_for, windows  # noqa: E402

WAYLAND_NOTICE = ("[dalnik] This is a Wayland session: the hotkey is seen only while an X11 (XWayland) window "
                  "has the focus, and the text is pasted only into X11 windows.")
GL_WARNING = "Disabled hardware acceleration"

# The session's variables (beside the X display the program uses) -> lines of the notice expected.
CASES = [
    ({}, 0),
    ({"XDG_SESSION_TYPE": "x11"}, 0),
    ({"XDG_SESSION_TYPE": "wayland"}, 1),
    # No Wayland server answers there: GTK falls back to the X display.
    ({"WAYLAND_DISPLAY": "wayland-dalnik-test"}, 1),
]


def notices(program_path, _log):
    for variables, expected in CASES:
        # The program's own way of drawing, as a user's desktop has it (the tier's speed-up off).
        dropped = ("XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "WEBKIT_DISABLE_DMABUF_RENDERER")
        env = {k: v for k, v in os.environ.items() if k not in dropped}
        env.update(variables)
        with tempfile.TemporaryFile(mode="w+") as stderr:
            program = subprocess.Popen([program_path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=stderr, env=env)
            try:
                wait_for("the settings window", lambda: windows(program.pid, MAIN_TITLE, True), program)
            finally:
                program.send_signal(signal.SIGTERM)
                ended_cleanly(program, "SIGTERM")
            stderr.seek(0)
            lines = stderr.read().splitlines()
        told = lines.count(WAYLAND_NOTICE)
        check(told == expected, f"{variables}: the notice {told} times in {lines}")
        check(not any(GL_WARNING in line for line in lines), f"{variables}: WebKit's GL warning in {lines}")


def main():
    return run_checks("session notice", __doc__, [notices])


if __name__ == "__main__":
    sys.exit(main())
