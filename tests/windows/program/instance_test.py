#!/usr/bin/env python3
"""The whole Windows program (on the headless shell) as one copy per session under Wine: a second
start makes the running copy show and focus its settings window and ends with 0, before it writes
the preferences or gets as far as the hotkey; two starts at once leave one copy, which a later
start reaches.

    instance_test.py --wine W --ca-dir D --program P --peer E

Runs inside the prefix and display of tests/windows/run. The program trusts the stand-in's CA
through the build's CA setting, whose folder is D.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_session import WAIT, Session, UPDATE_PATH, check, wait_for, wine_path  # noqa: E402

IDENTIFIER = "io.mirelon.dalnik"
PREFS_TEXT = '{\n  "hotkey": "ctrl+space",\n  "sounds": true\n}'
QUIT_EVENT = "Local\\DalnikInstanceTestQuit"
SHOWN = ["main show", "main focus"]


class Instance(Session):
    def copies_running(self):
        """The program's processes in this test's prefix, found by their command line."""
        name = os.path.basename(self.args.program).lower()
        ours = b"WINEPREFIX=" + self.env["WINEPREFIX"].encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    argv = cmdline.read().decode(errors="replace").split("\0")
                with open(f"/proc/{pid}/environ", "rb") as environ:
                    if ours not in environ.read().split(b"\0"):
                        continue
            except OSError:
                continue
            if any(os.path.basename(arg.replace("\\", "/")).lower() == name for arg in argv[:2]):
                found.append(int(pid))
        return found

    def start(self, name):
        """A copy that logs what is done to its windows into <name>.windows."""
        log = self.path(name + ".windows")
        open(log, "w").close()
        program = self.spawn_wine(name, self.args.program,
                                  *self.program_arguments(QUIT_EVENT, "--window-log", wine_path(log)))
        return program, log

    def operations(self, log):
        with open(log) as lines:
            return lines.read().splitlines()

    def start_again(self):
        """A start while a copy runs: it must end with 0 and write nothing."""
        began = time.monotonic()
        again = self.spawn_wine("again", self.args.program, *self.program_arguments(QUIT_EVENT))
        code = self.ended(again, WAIT, "its start")
        print(f"instance: the start while a copy runs ended in {(time.monotonic() - began) * 1000:.0f} ms")
        said = self.log_of("again")
        check(code == 0, f"the start while a copy runs ended with {code}: {said}")
        check(said == "", f"the start while a copy runs wrote: {said!r}")

    def await_shown(self, name, program, log, after):
        """The copy shows and focuses its settings window after the first `after` operations."""
        wait_for(f"{name}'s settings window shown and focused",
                 lambda: self.operations(log)[after:] == SHOWN, self.gone(name, program))

    def quit(self, name, program):
        sent = self.wine(self.args.peer, "signal", QUIT_EVENT)
        check(sent.returncode == 0, f"signal: {sent.stderr.strip()}")
        code = self.ended(program, 60, "the tray's quit")
        check(code == 0, f"{name} ended with {code} after the tray's quit")

    def second_start_shows_the_first(self):
        prefs = self.folder("APPDATA", IDENTIFIER, "prefs.json")
        os.makedirs(os.path.dirname(prefs), exist_ok=True)
        with open(prefs, "w") as file:
            file.write(PREFS_TEXT)
        before = os.stat(prefs)

        first, log = self.start("first")
        # The update check starts right after the hotkey has been registered.
        wait_for("the first copy's update check", lambda: self.requests("GET", UPDATE_PATH), self.gone("first", first))
        shown_before = len(self.operations(log))
        self.start_again()
        self.await_shown("the first copy", first, log, shown_before)
        check(len(self.copies_running()) == 1, f"copies running: {self.copies_running()}")
        after = os.stat(prefs)
        check((after.st_mtime_ns, after.st_size) == (before.st_mtime_ns, before.st_size), "prefs.json was written")
        # Only a copy that gets as far as the hotkey checks for updates.
        checks = len(self.requests("GET", UPDATE_PATH))
        check(checks == 1, f"{checks} update checks: the second start went on past the hotkey")
        self.quit("the first copy", first)

    def starts_at_once_leave_one_copy(self):
        updates = len(self.requests("GET", UPDATE_PATH))
        starts = {name: self.start(name) for name in ("one", "two")}

        def one_ended():
            return [name for name, (program, _) in starts.items() if program.poll() is not None]

        ended = wait_for("one of two starts at once to end", one_ended)
        check(len(ended) == 1, f"both starts at once ended: {ended}")
        program, _ = starts[ended[0]]
        check(program.returncode == 0, f"the start that ended did so with {program.returncode}")
        name = "one" if ended == ["two"] else "two"
        copy, log = starts[name]
        wait_for("the remaining copy's update check", lambda: len(self.requests("GET", UPDATE_PATH)) > updates,
                 self.gone(name, copy))
        check(len(self.copies_running()) == 1, f"copies running: {self.copies_running()}")
        # It is the session's copy: a later start reaches it.
        shown_before = len(self.operations(log))
        self.start_again()
        self.await_shown("the remaining copy", copy, log, shown_before)
        self.quit("the remaining copy", copy)

    def run(self):
        self.start_standin([{"method": "GET", "path": UPDATE_PATH, "status": 204}])
        self.second_start_shows_the_first()
        self.starts_at_once_leave_one_copy()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--ca-dir", "--program", "--peer"):
        parser.add_argument(name, required=True)
    session = Instance(parser.parse_args(), "instance")
    return session.main(session.run, ("first", "one", "two", "again"))


if __name__ == "__main__":
    sys.exit(main())
