"""What the end-to-end tests under Wine share with the Linux one (tests/desktop/dictation): its
session of child programs and checks, here with Windows programs started through Wine in the
prefix tests/windows/run prepared, the HTTPS stand-in under the service's own names, and the
headless program pointed at it."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TESTS, "desktop", "dictation"))
from dictation_e2e_test import (Desktop, Failure, RELEASES_HOST, SERVICE_HOST, TOKEN, UPDATE_PATH,  # noqa: E402,F401
                                check, standin, wait_for)

# Generous: Wine starts programs slowly on a loaded two-core machine.
WAIT = 90.0


def wine_path(path):
    """A Linux path as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Session(Desktop):
    def __init__(self, args, name):
        super().__init__(args)
        self.name = name

    def wine(self, program, *argv, **kwargs):
        """Runs a Windows program to its end."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run([self.args.wine, program, *argv], capture_output=True, text=True, env=self.env,
                              timeout=WAIT, **kwargs)

    def spawn_wine(self, name, program, *argv, **kwargs):
        return self.spawn(name, [self.args.wine, program, *argv], **kwargs)

    def start_standin(self, routes):
        try:
            self.standin = standin.StandIn(directory=self.path("standin"), hosts=[SERVICE_HOST, RELEASES_HOST],
                                           ca_dir=self.args.ca_dir)
        except RuntimeError as error:
            raise Failure(str(error))
        self.standin.set_routes(routes)

    def program_arguments(self, quit_event, *more):
        """The headless program's arguments: both service names reach the stand-in."""
        port = str(self.standin.service_port)
        argv = []
        for host in (SERVICE_HOST, RELEASES_HOST):
            argv += ["--connect-to", f"{host}:443:127.0.0.1:{port}"]
        return argv + ["--quit-event", quit_event, *more]

    def main(self, run, logs):
        try:
            run()
        except (Failure, subprocess.TimeoutExpired) as failure:
            for name in logs:
                text = self.log_of(name)
                if text:
                    sys.stderr.write(f"--- {name} output ---\n{text[-6000:]}\n")
            print(f"{self.name}: FAILED: {failure}", file=sys.stderr)
            return 1
        finally:
            self.close()
        print(f"{self.name}: passed")
        return 0
