#!/usr/bin/env python3
"""The NSIS installer under Wine: a silent install for the current user (program, loader DLL,
Start-menu entry, uninstall record), the installed program started, its start-up update check
finding a newer release signed with minisign on the HTTPS stand-in, verifying it and handing over
to the installer with /P /R /UPDATE /ARGS, the installer replacing the program and starting it
again with the same arguments. Then the uninstaller: with a copy running that never agrees to quit
it says so and removes nothing; with the program running it ends it first and leaves nothing
behind; and an uninstall of a build with another application identifier removes that build's own
folders and record.

    installer_test.py --wine W --ca-dir D --installer FIRST --update NEWER --version V
                      --update-version U --identifier ID --other-installer OTHER
                      --other-identifier OTHER_ID --peer E

The installers carry the headless program (the whole program without WebView2). Runs inside the
prefix of tests/windows/run.
"""
import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "program"))
from wine_session import Failure, Session, UPDATE_PATH, check, wait_for, wine_path  # noqa: E402

PRODUCT_NAME = "Mirelon Dalnik"
UNINSTALL_KEYS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
DOWNLOAD_PATH = "/releases/setup.exe"
QUIT_EVENT = "Local\\DalnikInstallerTestQuit"
# An uninstall that ends with "still running": the script's abort.
ABORTED = 2


class InstallerTest(Session):
    def registry(self, key, value):
        shown = self.wine("reg", "query", key, "/v", value)
        if shown.returncode != 0:
            return None
        for line in shown.stdout.splitlines():
            # "    NAME    REG_TYPE    DATA", where the name may hold blanks.
            found = re.match(r"\s+(.+?)\s+REG_\w+(?:\s+(.*))?$", line)
            if found and found.group(1) == value:
                return (found.group(2) or "").strip()
        return None

    def key_exists(self, key):
        return self.wine("reg", "query", key).returncode == 0

    def places(self, identifier):
        """Everything an install of the build with `identifier` and its program write: (what, there)."""
        uninstall_key = UNINSTALL_KEYS + "\\" + identifier
        return [
            (self.install_dir, lambda: os.path.exists(self.install_dir)),
            (self.shortcut, lambda: os.path.exists(self.shortcut)),
            (self.prefs(identifier), lambda: os.path.exists(self.prefs(identifier))),
            (self.webview_data, lambda: os.path.exists(self.webview_data)),
            (uninstall_key, lambda: self.key_exists(uninstall_key)),
            (RUN_KEY + "\\" + PRODUCT_NAME, lambda: self.registry(RUN_KEY, PRODUCT_NAME) is not None),
            (APPROVED_KEY + "\\" + PRODUCT_NAME, lambda: self.registry(APPROVED_KEY, PRODUCT_NAME) is not None),
        ]

    def left_behind(self, identifier):
        return [what for what, there in self.places(identifier) if there()]

    def prefs(self, identifier):
        return self.folder("APPDATA", identifier)

    def as_the_program_would(self):
        """Launch at login switched on as the settings page would, and the webview's data as the
        WebView2 shell keeps it (the headless program has no webview)."""
        for key, kind, data in ((RUN_KEY, "REG_SZ", f'"{self.program}" '),
                                (APPROVED_KEY, "REG_BINARY", "020000000000000000000000")):
            added = self.wine("reg", "add", key, "/v", PRODUCT_NAME, "/t", kind, "/d", data, "/f")
            check(added.returncode == 0, f"reg add {key}: {added.stderr.strip()}")
        os.makedirs(os.path.join(self.webview_data, "EBWebView"), exist_ok=True)
        with open(os.path.join(self.webview_data, "EBWebView", "Local State"), "w") as state:
            state.write("{}")

    def start_installed(self, name, *more):
        """The installed program, once it has got as far as its update check."""
        checks = len(self.requests("GET", UPDATE_PATH))
        program = self.spawn_wine(name, self.program,
                                  *self.program_arguments(QUIT_EVENT, "--update-key", self.key, *more))
        wait_for(f"{name}'s update check", lambda: len(self.requests("GET", UPDATE_PATH)) > checks,
                 self.gone(name, program))
        return program

    def uninstall_ends(self, name, program, identifier):
        """A silent uninstall with `program` running ends it first, then leaves nothing."""
        removed = self.wine(os.path.join(self.install_dir, "uninstall.exe"), "/S")
        check(removed.returncode == 0, f"the uninstaller ended with {removed.returncode}")
        # The uninstaller runs from a copy of itself in the temporary folder, after its first
        # process has ended.
        code = self.ended(program, 60, "the uninstall")
        check(code == 0, f"{name} ended with {code} when the uninstaller asked it to quit")
        try:
            wait_for("an uninstall that leaves nothing behind", lambda: not self.left_behind(identifier))
        except Failure as failure:
            inside = os.listdir(self.install_dir) if os.path.isdir(self.install_dir) else []
            raise Failure(f"{failure}: left behind {self.left_behind(identifier)}, the install folder holding {inside}")

    def install(self, installer, identifier):
        installed = self.wine(installer, "/S")
        check(installed.returncode == 0, f"the silent install ended with {installed.returncode}")
        for name in ("mirelon-dalnik.exe", "WebView2Loader.dll", "uninstall.exe"):
            check(os.path.isfile(os.path.join(self.install_dir, name)), f"the install left out {name}")
        check(os.path.isfile(self.shortcut), f"no Start-menu entry {self.shortcut}")
        key = UNINSTALL_KEYS + "\\" + identifier
        check(self.registry(key, "DisplayVersion") == self.args.version,
              f"DisplayVersion is {self.registry(key, 'DisplayVersion')!r}")
        uninstall = self.registry(key, "UninstallString") or ""
        check(uninstall.lower().endswith('uninstall.exe"'), f"UninstallString is {uninstall!r}")

    def update_and_restart(self):
        self.key, manifest, installer = self.signed_release(self.args.update, self.args.update_version, DOWNLOAD_PATH)
        key = UNINSTALL_KEYS + "\\" + self.args.identifier
        self.start_standin([
            {"method": "GET", "path": UPDATE_PATH, "replies": [
                {"status": 200, "headers": {"Content-Type": "application/json"}, "body": json.dumps(manifest)},
                {"status": 204}]},
            {"method": "GET", "path": DOWNLOAD_PATH, "status": 200,
             "headers": {"Content-Type": "application/octet-stream"}, "body_base64": installer},
        ])
        started = self.spawn_wine("program", self.program,
                                  *self.program_arguments(QUIT_EVENT, "--update-key", self.key))
        # The program verifies the download, starts the installer and ends with 0.
        wait_for("the download of the update", lambda: self.requests("GET", DOWNLOAD_PATH),
                 self.gone("the installed program", started))
        code = started.wait(120)
        check(code == 0, f"the program ended with {code} after starting the update")
        wait_for(f"DisplayVersion {self.args.update_version}",
                 lambda: self.registry(key, "DisplayVersion") == self.args.update_version)
        # The installer started the program again, with the same arguments: its own check finds
        # nothing newer (the stand-in's second answer).
        wait_for("the restarted program's update check", lambda: len(self.requests("GET", UPDATE_PATH)) >= 2)
        check(len(self.requests("GET", DOWNLOAD_PATH)) == 1, "the update was downloaded more than once")
        quit_sent = self.wine(self.args.peer, "signal", QUIT_EVENT)
        check(quit_sent.returncode == 0, f"the restarted program did not end: {quit_sent.stderr.strip()}")

    def a_copy_that_will_not_quit_keeps_everything(self):
        identifier = self.args.identifier
        stuck = self.spawn_wine("stuck", self.args.peer, "stuck-copy", identifier + ".instance",
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        said = self.first_line("the stuck copy's ready line", stuck, self.gone("the stuck copy", stuck))
        check(said.strip() == b"ready", f"the stuck copy said {said!r}")
        # In place ("_?=", unquoted), so that its exit code is the uninstall's own.
        uninstaller = wine_path(os.path.join(self.install_dir, "uninstall.exe"))
        ran = self.wine(self.args.peer, "run", f'"{uninstaller}" /S _?={wine_path(self.install_dir)}')
        check(ran.returncode == ABORTED, f"the uninstall beside a copy that will not quit ended with {ran.returncode}")
        everything = [what for what, _ in self.places(identifier)]
        check(self.left_behind(identifier) == everything,
              f"the uninstall that could not end the program removed "
              f"{sorted(set(everything) - set(self.left_behind(identifier)))}")
        for name in ("mirelon-dalnik.exe", "WebView2Loader.dll", "uninstall.exe"):
            check(os.path.isfile(os.path.join(self.install_dir, name)), f"the failed uninstall removed {name}")
        stuck.stdin.close()
        check(self.ended(stuck, 60, "its input's end") == 0, "the stuck copy did not end cleanly")

    def another_identifier_removes_its_own(self):
        other, ours = self.args.other_identifier, self.args.identifier
        self.install(self.args.other_installer, other)
        check(not self.key_exists(UNINSTALL_KEYS + "\\" + ours), f"the build of {other} wrote the record of {ours}")
        program = self.start_installed("other", "--identifier", other)
        wait_for(f"the preferences in {self.prefs(other)}", lambda: os.path.isdir(self.prefs(other)),
                 self.gone("other", program))
        # The default build's preferences, which this uninstall must leave alone.
        os.makedirs(self.prefs(ours), exist_ok=True)
        self.as_the_program_would()
        self.uninstall_ends("the program of the other build", program, other)
        check(os.path.isdir(self.prefs(ours)), f"the uninstall of {other} removed {self.prefs(ours)}")

    def run(self):
        self.install_dir = self.folder("LOCALAPPDATA", "Programs", PRODUCT_NAME)
        self.shortcut = self.folder("APPDATA", "Microsoft", "Windows", "Start Menu", "Programs", PRODUCT_NAME + ".lnk")
        self.webview_data = self.folder("LOCALAPPDATA", "mirelon-dalnik", "WebView2")
        self.program = os.path.join(self.install_dir, "mirelon-dalnik.exe")
        check(not os.path.exists(self.install_dir), f"{self.install_dir} exists before the install")

        self.install(self.args.installer, self.args.identifier)
        self.update_and_restart()
        check(os.path.isdir(self.prefs(self.args.identifier)), "the program made no preferences folder")
        self.as_the_program_would()
        self.a_copy_that_will_not_quit_keeps_everything()
        self.uninstall_ends("the program", self.start_installed("again"), self.args.identifier)
        self.another_identifier_removes_its_own()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--ca-dir", "--installer", "--update", "--version", "--update-version", "--identifier",
                 "--other-installer", "--other-identifier", "--peer"):
        parser.add_argument(name, required=True)
    session = InstallerTest(parser.parse_args(), "installer")
    return session.main(session.run, ("program", "stuck", "again", "other"))


if __name__ == "__main__":
    sys.exit(main())
