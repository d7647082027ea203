#!/usr/bin/env python3
"""The NSIS installer under Wine: a silent install for the current user (program, loader DLL,
Start-menu entry, uninstall record), the installed program started, its start-up update check
finding a newer release signed with minisign on the HTTPS stand-in, verifying it and handing over
to the installer with /P /R /UPDATE /ARGS, the installer replacing the program and starting it
again with the same arguments, then a silent uninstall that leaves nothing behind.

    installer_test.py --wine W --ca-dir D --installer FIRST --update NEWER --version V
                      --update-version U --peer E

The installers carry the headless program (the whole program without WebView2). Runs inside the
prefix of tests/windows/run.
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "program"))
from wine_session import Failure, Session, UPDATE_PATH, check, wait_for  # noqa: E402

PRODUCT_NAME = "Mirelon Dalnik"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\io.mirelon.dalnik"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
DOWNLOAD_PATH = "/releases/setup.exe"
QUIT_EVENT = "Local\\DalnikInstallerTestQuit"


class InstallerTest(Session):
    def registry(self, key, value):
        shown = self.wine("reg", "query", key, "/v", value)
        if shown.returncode != 0:
            return None
        for line in shown.stdout.splitlines():
            words = line.split(None, 2)
            if len(words) == 3 and words[0] == value:
                return words[2].strip()
        return None

    def key_exists(self, key):
        return self.wine("reg", "query", key).returncode == 0

    def run(self):
        install_dir = self.folder("LOCALAPPDATA", "Programs", PRODUCT_NAME)
        shortcut = self.folder("APPDATA", "Microsoft", "Windows", "Start Menu", "Programs", PRODUCT_NAME + ".lnk")
        prefs = self.folder("APPDATA", "io.mirelon.dalnik")
        program = os.path.join(install_dir, "mirelon-dalnik.exe")
        check(not os.path.exists(install_dir), f"{install_dir} exists before the install")

        installed = self.wine(self.args.installer, "/S")
        check(installed.returncode == 0, f"the silent install ended with {installed.returncode}")
        for name in ("mirelon-dalnik.exe", "WebView2Loader.dll", "uninstall.exe"):
            check(os.path.isfile(os.path.join(install_dir, name)), f"the install left out {name}")
        check(os.path.isfile(shortcut), f"no Start-menu entry {shortcut}")
        check(self.registry(UNINSTALL_KEY, "DisplayVersion") == self.args.version,
              f"DisplayVersion is {self.registry(UNINSTALL_KEY, 'DisplayVersion')!r}")
        uninstall = self.registry(UNINSTALL_KEY, "UninstallString") or ""
        check(uninstall.lower().endswith('uninstall.exe"'), f"UninstallString is {uninstall!r}")

        key, manifest, installer = self.signed_release(self.args.update, self.args.update_version, DOWNLOAD_PATH)
        self.start_standin([
            {"method": "GET", "path": UPDATE_PATH, "replies": [
                {"status": 200, "headers": {"Content-Type": "application/json"}, "body": json.dumps(manifest)},
                {"status": 204}]},
            {"method": "GET", "path": DOWNLOAD_PATH, "status": 200,
             "headers": {"Content-Type": "application/octet-stream"}, "body_base64": installer},
        ])
        started = self.spawn_wine("program", program, *self.program_arguments(QUIT_EVENT, "--update-key", key))
        # The program verifies the download, starts the installer and ends with 0.
        wait_for("the download of the update", lambda: self.requests("GET", DOWNLOAD_PATH),
                 self.gone("the installed program", started))
        code = started.wait(120)
        check(code == 0, f"the program ended with {code} after starting the update")
        wait_for(f"DisplayVersion {self.args.update_version}",
                 lambda: self.registry(UNINSTALL_KEY, "DisplayVersion") == self.args.update_version)
        # The installer started the program again, with the same arguments: its own check finds
        # nothing newer (the stand-in's second answer).
        wait_for("the restarted program's update check", lambda: len(self.requests("GET", UPDATE_PATH)) >= 2)
        check(len(self.requests("GET", DOWNLOAD_PATH)) == 1, "the update was downloaded more than once")
        quit_sent = self.wine(self.args.peer, "signal", QUIT_EVENT)
        check(quit_sent.returncode == 0, f"the restarted program did not end: {quit_sent.stderr.strip()}")

        # Launch at login switched on, as the settings page would.
        added = self.wine("reg", "add", RUN_KEY, "/v", PRODUCT_NAME, "/d", f'"{program}" ', "/f")
        check(added.returncode == 0, f"reg add: {added.stderr.strip()}")
        check(os.path.isdir(prefs), f"the program made no preferences folder {prefs}")

        removed = self.wine(os.path.join(install_dir, "uninstall.exe"), "/S")
        check(removed.returncode == 0, f"the uninstaller ended with {removed.returncode}")

        def left_behind():
            return [what for what, there in (
                (install_dir, os.path.exists(install_dir)), (shortcut, os.path.exists(shortcut)),
                (prefs, os.path.exists(prefs)), (UNINSTALL_KEY, self.key_exists(UNINSTALL_KEY)),
                (RUN_KEY + "\\" + PRODUCT_NAME, self.registry(RUN_KEY, PRODUCT_NAME) is not None)) if there]

        # The uninstaller runs from a copy of itself in the temporary folder, after its first
        # process has ended.
        try:
            wait_for("an uninstall that leaves nothing behind", lambda: not left_behind())
        except Failure as failure:
            inside = os.listdir(install_dir) if os.path.isdir(install_dir) else []
            raise Failure(f"{failure}: left behind {left_behind()}, the install folder holding {inside}")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--ca-dir", "--installer", "--update", "--version", "--update-version", "--peer"):
        parser.add_argument(name, required=True)
    session = InstallerTest(parser.parse_args(), "installer")
    return session.main(session.run, ("program",))


if __name__ == "__main__":
    sys.exit(main())
