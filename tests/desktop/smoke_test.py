#!/usr/bin/env python3
"""Starts the real program inside a private desktop (run under session.py --wm) and checks its
two windows as the window system sees them, then stops it.

    smoke_test.py PROGRAM
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service"))
import e2e_session  # noqa: E402
from e2e_session import Failure, check  # noqa: E402,F401
from processes import alive, descendants, rss_kib, status_field  # noqa: E402

WAIT = 30.0
SCREEN = (1920, 1080)
MAIN_TITLE = "Mirelon Dalnik"
HUD_TITLE = "Shell App"  # the shell's default title: the HUD sets none
MAIN_SIZE = (440, 640)
HUD_SIZE = (360, 64)


def run(*argv):
    return e2e_session.run(*argv).stdout


def wait_for(what, probe, program):
    ended = lambda: program.poll() is not None and f"the program ended with {program.returncode}"
    return e2e_session.wait_for(what, probe, ended, WAIT)


def windows(pid, title, visible_only):
    argv = ["xdotool", "search", "--all", "--pid", str(pid), "--name", f"^{re.escape(title)}$"]
    if visible_only:
        argv.insert(2, "--onlyvisible")
    return [int(w) for w in run(*argv).split()]


def info(window):
    text = run("xwininfo", "-id", str(window))
    field = lambda name: re.search(rf"{name}:\s+(\S+)", text).group(1)
    return {
        "x": int(field("Absolute upper-left X")),
        "y": int(field("Absolute upper-left Y")),
        "width": int(field("Width")),
        "height": int(field("Height")),
        "map_state": field("Map State"),
    }


def cardinals(window, name):
    text = run("xprop", "-id", str(window), name)
    return [int(n) for n in re.findall(r"-?\d+", text.split("=", 1)[1])] if "=" in text else []


def atoms(window, name):
    text = run("xprop", "-id", str(window), name)
    return set(re.findall(r"_NET_WM_ACTION_\w+", text))


def ended_cleanly(program, signal_name):
    """Waits for the program to end after the signal; it ends as "quit" does, with 0."""
    try:
        code = program.wait(WAIT)
    except subprocess.TimeoutExpired:
        program.kill()
        raise Failure(f"the program did not end within {WAIT} s of {signal_name}")
    check(code == 0, f"the program ended with {code} after {signal_name}")


def smoke(program_path, log):
    program = subprocess.Popen([program_path], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        main = wait_for(f"mapped window titled {MAIN_TITLE!r}", lambda: windows(program.pid, MAIN_TITLE, True),
                        program)
        check(len(main) == 1, f"expected one {MAIN_TITLE!r} window, found {len(main)}")
        main = main[0]
        # Frame extents are set by the window manager once it has framed the window.
        frame = wait_for("frame extents", lambda: cardinals(main, "_NET_FRAME_EXTENTS"), program)
        left, _right, top, _bottom = frame
        geometry = info(main)
        check(geometry["map_state"] == "IsViewable", f"main window is {geometry['map_state']}")
        check((geometry["width"], geometry["height"]) == MAIN_SIZE, f"main window is {geometry}")
        # Centred by the program: the outer frame's top-left sits where a 440x640 window is centred,
        # the client area inside it by the frame's left and top extents.
        centre = ((SCREEN[0] - MAIN_SIZE[0]) // 2, (SCREEN[1] - MAIN_SIZE[1]) // 2)
        check((geometry["x"] - left, geometry["y"] - top) == centre,
              f"main window's frame at {(geometry['x'] - left, geometry['y'] - top)}, expected {centre}")
        # Shown and focused at start.
        wait_for("keyboard focus on the main window", lambda: run("xdotool", "getwindowfocus").strip() == str(main),
                 program)
        actions = wait_for("allowed actions", lambda: atoms(main, "_NET_WM_ALLOWED_ACTIONS"), program)
        for action in ("_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MINIMIZE"):
            check(action in actions, f"main window does not offer {action}: {sorted(actions)}")
        for action in ("_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"):
            check(action not in actions, f"main window offers {action}")

        hud = wait_for(f"window titled {HUD_TITLE!r}", lambda: windows(program.pid, HUD_TITLE, False), program)
        check(len(hud) == 1, f"expected one {HUD_TITLE!r} window, found {len(hud)}")
        geometry = info(hud[0])
        check(geometry["map_state"] == "IsUnMapped", f"HUD window is {geometry['map_state']}")
        check((geometry["width"], geometry["height"]) == HUD_SIZE, f"HUD window is {geometry}")

        helpers = descendants(program.pid)
        total = rss_kib(program.pid) + sum(rss_kib(p) for p in helpers)
        web = [p for p in helpers if status_field(p, "Name") == "WebKitWebProces"]
        print(f"smoke: resident memory {total // 1024} MiB (program {rss_kib(program.pid) // 1024} MiB, "
              f"{len(helpers)} helper processes, {len(web)} web processes)")
    finally:
        if program.poll() is None:
            program.send_signal(signal.SIGTERM)
    ended_cleanly(program, "SIGTERM")
    deadline = time.monotonic() + WAIT
    while any(alive(p) for p in helpers):
        check(time.monotonic() < deadline, f"helper processes still running after {WAIT} s")
        time.sleep(0.1)


def run_checks(name, doc, checks):
    """Runs each check(program_path, log) on the program named on the command line; on a failure
    shows what the program wrote. Gives the exit status."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    with tempfile.TemporaryFile(mode="w+") as log:
        try:
            for one in checks:
                one(sys.argv[1], log)
            log.seek(0)
            check("-CRITICAL **" not in log.read(), "the program reported a critical error")
        except Failure as failure:
            log.seek(0)
            sys.stderr.write(log.read())
            print(f"{name}: FAILED: {failure}", file=sys.stderr)
            return 1
    print(f"{name}: passed")
    return 0


def main():
    return run_checks("smoke", __doc__, [smoke])


if __name__ == "__main__":
    sys.exit(main())
