#!/usr/bin/env python3
"""An update whose installer the system will not start (as a policy or an antivirus refuses an
unsigned program), with the whole Windows program on the headless shell under Wine: the start-up
check finds a newer release, downloads and verifies it, and the shell refuses to start it; the
program goes on with its tray, and the settings page's "Check now" is rejected with the reason.

    update_refused_test.py --wine W --ca-dir D --program P --peer E

Runs inside the prefix of tests/windows/run. The program trusts the stand-in's CA through the
build's CA setting, whose folder is D.
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_session import Session, UPDATE_PATH, check, wait_for, wine_path  # noqa: E402

DOWNLOAD_PATH = "/releases/setup.exe"
QUIT_EVENT = "Local\\DalnikUpdateRefusedQuit"
CHECK_EVENT = "Local\\DalnikUpdateRefusedCheck"
NOT_STARTED = "The installer could not be started: "


class UpdateRefused(Session):
    def updater_folders(self):
        temp = self.folder("TEMP")
        return [name for name in os.listdir(temp) if name.startswith("Mirelon Dalnik-0.1.3-updater-")]

    def run(self):
        # An installer by its first bytes, which no system can start.
        refused = self.path("refused-setup.exe")
        with open(refused, "wb") as file:
            file.write(b"MZ" + b"\0" * 510)
        key, manifest, installer = self.signed_release(refused, "0.1.3", DOWNLOAD_PATH)
        self.start_standin([
            {"method": "GET", "path": UPDATE_PATH, "status": 200, "headers": {"Content-Type": "application/json"},
             "body": json.dumps(manifest)},
            {"method": "GET", "path": DOWNLOAD_PATH, "status": 200,
             "headers": {"Content-Type": "application/octet-stream"}, "body_base64": installer},
        ])
        # The prefix is shared: an update that another test installed left its folder.
        earlier = self.updater_folders()
        check_log = self.path("check.log")
        program = self.spawn_wine("program", self.args.program,
                                  *self.program_arguments(QUIT_EVENT, "--update-key", key, "--check-event",
                                                          CHECK_EVENT, "--check-log", wine_path(check_log)))
        program_gone = self.gone("the program", program)
        wait_for("the start-up check's download", lambda: self.requests("GET", DOWNLOAD_PATH), program_gone)

        # "Check now" goes the same way, after the start-up check: it is answered, so the program
        # outlived both refusals.
        signalled = self.wine(self.args.peer, "set", CHECK_EVENT)
        check(signalled.returncode == 0, f"Check now: {signalled.stderr.strip()}")
        wait_for("the answer to Check now", lambda: os.path.exists(check_log), program_gone)
        with open(check_log) as log:
            answer, tray = log.read().splitlines()
        verdict, _, text = answer.partition(" ")
        check(verdict == "rejected", f"Check now was {answer!r}")
        check(json.loads(text).startswith(NOT_STARTED), f"Check now was rejected with {text}")
        check(tray == "tray present", f"after the refused starts: {tray}")
        downloads = len(self.requests("GET", DOWNLOAD_PATH))
        check(downloads == 2, f"{downloads} downloads")
        left = sorted(set(self.updater_folders()) - set(earlier))
        check(not left, f"installers left in the temporary folder: {left}")

        quit_sent = self.wine(self.args.peer, "signal", QUIT_EVENT)
        check(quit_sent.returncode == 0, f"signal: {quit_sent.stderr.strip()}")
        code = self.ended(program, 60, "the tray's quit")
        check(code == 0, f"the program ended with {code} after the tray's quit")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--ca-dir", "--program", "--peer"):
        parser.add_argument(name, required=True)
    session = UpdateRefused(parser.parse_args(), "update_refused")
    return session.main(session.run, ("program",))


if __name__ == "__main__":
    sys.exit(main())
