"""The end-to-end session (tests/service/e2e_session.py) with Windows programs started through
Wine in the prefix tests/windows/run prepared, and the headless program pointed at the stand-in."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TESTS, "service"))
import e2e_session  # noqa: E402
from e2e_session import (Failure, RELEASES_HOST, SERVICE_HOST, TOKEN, UPDATE_PATH, check,  # noqa: E402,F401
                         wait_for)

# Generous: Wine starts programs slowly on a loaded two-core machine.
WAIT = 90.0


def wine_path(path):
    """A Linux path as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Session(e2e_session.Session):
    def wine(self, program, *argv, **kwargs):
        """Runs a Windows program to its end."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run([self.args.wine, program, *argv], capture_output=True, text=True, env=self.env,
                              timeout=WAIT, **kwargs)

    def folder(self, variable, *parts):
        """A folder the prefix names for this user, as a Linux path."""
        shown = self.wine("cmd", "/c", "echo", f"%{variable}%").stdout.strip()
        check(shown and "%" not in shown, f"no %{variable}% in the prefix: {shown!r}")
        # Through the prefix's own drive links rather than winepath, which in a fresh prefix now
        # and then prints nothing.
        drive, _, rest = shown.partition(":\\")
        root = os.path.join(self.env["WINEPREFIX"], "dosdevices", drive.lower() + ":")
        check(len(drive) == 1 and os.path.isdir(root), f"no drive for {shown!r} in the prefix")
        return os.path.join(os.path.realpath(root), *rest.split("\\"), *parts)

    def spawn_wine(self, name, program, *argv, **kwargs):
        return self.spawn(name, [self.args.wine, program, *argv], **kwargs)

    def program_arguments(self, quit_event, *more):
        """The headless program's arguments: both service names reach the stand-in."""
        port = str(self.standin.service_port)
        argv = []
        for host in (SERVICE_HOST, RELEASES_HOST):
            argv += ["--connect-to", f"{host}:443:127.0.0.1:{port}"]
        return argv + ["--quit-event", quit_event, *more]
