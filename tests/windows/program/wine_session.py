"""The end-to-end session (tests/service/e2e_session.py) with Windows programs started through
Wine in the prefix tests/windows/run prepared, and the headless program pointed at the stand-in."""
import base64
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TESTS, "service"))
import e2e_session  # noqa: E402
from e2e_session import Failure, RELEASES_HOST, SERVICE_HOST, TOKEN, UPDATE_PATH, check  # noqa: E402,F401

# Generous: Wine starts programs slowly on a loaded two-core machine (a program's start-up update
# check took longer than 60 s there).
WAIT = 180.0


def wait_for(what, probe, alive=None, timeout=WAIT):
    """The end-to-end session's wait for an event, with Wine's patience."""
    return e2e_session.wait_for(what, probe, alive, timeout)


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

    def signed_release(self, installer, version, download_path):
        """A minisign key of the test's own, the manifest of a release of `installer` signed with it,
        and the installer's bytes: (public key, manifest, installer), each as the stand-in serves it."""
        keys = self.path("keys")
        os.makedirs(keys, exist_ok=True)
        public, secret = os.path.join(keys, "update.pub"), os.path.join(keys, "update.key")
        if not os.path.exists(public):
            made = subprocess.run(["minisign", "-G", "-W", "-f", "-p", public, "-s", secret], capture_output=True,
                                  text=True)
            check(made.returncode == 0, f"minisign -G: {made.stderr.strip()}")
        signature = self.path(os.path.basename(installer) + ".minisig")
        signed = subprocess.run(["minisign", "-S", "-s", secret, "-m", installer, "-x", signature,
                                 "-t", "test release"], capture_output=True, text=True)
        check(signed.returncode == 0, f"minisign -S: {signed.stderr.strip()}")
        encode = lambda path: base64.b64encode(open(path, "rb").read()).decode()
        manifest = {"version": version, "notes": None, "platforms": {
            "windows-x86_64-nsis": {"url": f"https://{RELEASES_HOST}{download_path}",
                                    "signature": encode(signature)}}}
        return encode(public), manifest, encode(installer)

    def program_arguments(self, quit_event, *more):
        """The headless program's arguments: both service names reach the stand-in."""
        port = str(self.standin.service_port)
        argv = []
        for host in (SERVICE_HOST, RELEASES_HOST):
            argv += ["--connect-to", f"{host}:443:127.0.0.1:{port}"]
        return argv + ["--quit-event", quit_event, *more]
