#!/usr/bin/env python3
"""Dictation end to end with the real program: hotkey held, sound into the microphone, the
transcript pasted into another program's text field, the earlier clipboard back; then a second
take ended by SIGTERM while the program waits for the slow field to fetch it.

    dictation_e2e_test.py --program P --store-token S --text-field F

The program has the service's origin built in and trusts the system CA store only, so the test
runs it in private mount and network namespaces (root) where /etc/hosts maps the service's
names to 127.0.0.1 and the system CA bundle also holds the stand-in's test CA; the stand-in
answers on port 443 of the namespace's own loopback, so nothing else can take that port. Three stages, each running the next:
  outer      checks that such a namespace can be made (else exit SKIP) and re-runs inside one
  namespace  makes the CA, bind-mounts the two files, runs the desktop stage under session.py
  desktop    keyring, sound server, stand-in, paste target, the program, the dictation, checks
"""
import argparse
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TESTS, "service"))
from e2e_session import (EARLIER_CLIPBOARD, RELEASES_HOST, SERVICE_HOST, SINK_RATE, STOP_WAIT, TOKEN,  # noqa: E402
                         TRANSCRIBE_ROUTE, TRANSCRIPT, UPDATE_PATH, WAIT, Failure, Session, check, run, standin,
                         wait_for)

SKIP = 77
# Own mounts, and an own network, so that port 443 and the names stay the test's alone.
UNSHARE = ("unshare", "--mount", "--net", "--propagation", "private")
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
HOSTS_FILE = "/etc/hosts"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
MAIN_TITLE = "Mirelon Dalnik"
HUD_TITLE = "Shell App"
HUD_SIZE = (360, 64)
HUD_BOTTOM_MARGIN = 48
SCREEN_SIZE = (1920, 1080)  # the session's Xvfb screen
FIELD_TITLE = "paste target"
FIELD_LATE_MS = 400  # the field is a busy program: it reads the clipboard this long after Ctrl+V
KEYRING_PASSWORD = "dalnik-test"
FATAL_LINE = re.compile(r"fatal|-CRITICAL \*\*|-ERROR \*\*|segmentation|abort|terminate called", re.IGNORECASE)


# ---------------------------------------------------------------------------------------------
# outer: can a private mount namespace be made here?


def namespace_refusal():
    if os.geteuid() != 0:
        return "the bind mounts over /etc need root (running as uid %d)" % os.geteuid()
    if shutil.which("unshare") is None:
        return "unshare (util-linux) is not installed"
    probe = run(*UNSHARE, "mount", "--bind", HOSTS_FILE, HOSTS_FILE)
    if probe.returncode != 0:
        return "unshare --mount --net is not permitted: " + (probe.stderr.strip() or f"exit {probe.returncode}")
    return None


def file_bytes(path):
    with open(path, "rb") as source:
        return source.read()


def outer(args):
    refusal = namespace_refusal()
    if refusal:
        print(f"dictation_e2e: SKIPPED: {refusal}", file=sys.stderr)
        return SKIP
    before = {name: file_bytes(name) for name in (HOSTS_FILE, CA_BUNDLE)}
    code = subprocess.call([*UNSHARE, "--", sys.executable,
                            os.path.abspath(__file__), "--stage", "namespace", *args.forward])
    for name, content in before.items():
        if file_bytes(name) != content:
            print(f"dictation_e2e: FAILED: {name} changed outside the namespace", file=sys.stderr)
            return 1
    return code


# ---------------------------------------------------------------------------------------------
# namespace: the service's names and CA, then the desktop


def bind_over(source, target):
    done = run("mount", "--bind", source, target)
    if done.returncode != 0:
        raise Failure(f"mount --bind {source} {target}: {done.stderr.strip()}")


def loopback_up():
    """A new network namespace starts with its loopback device down."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = bytearray(struct.pack("16sH22x", b"lo", 0))
        fcntl.ioctl(sock, SIOCGIFFLAGS, request)
        flags = struct.unpack_from("H", request, 16)[0] | IFF_UP
        fcntl.ioctl(sock, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags))


def namespace(args):
    root = tempfile.mkdtemp(prefix="dalnik-e2e-")
    mounted = []
    try:
        loopback_up()
        ca_pem, _ = standin.ensure_ca(os.path.join(root, "ca"))
        hosts = os.path.join(root, "hosts")
        with open(HOSTS_FILE) as original, open(hosts, "w") as out:
            out.write(original.read().rstrip("\n") + "\n")
            out.write(f"127.0.0.1 {SERVICE_HOST} {RELEASES_HOST}\n")
        bundle = os.path.join(root, "ca-certificates.crt")
        with open(CA_BUNDLE) as system, open(ca_pem) as test_ca, open(bundle, "w") as out:
            out.write(system.read().rstrip("\n") + "\n" + test_ca.read())
        for source, target in ((hosts, HOSTS_FILE), (bundle, CA_BUNDLE)):
            bind_over(source, target)
            mounted.append(target)
        return subprocess.call([sys.executable, os.path.join(TESTS, "desktop", "session.py"), "--wm", "--",
                                sys.executable, os.path.abspath(__file__), "--stage", "desktop",
                                "--ca-dir", os.path.join(root, "ca"), *args.forward])
    except Failure as failure:
        print(f"dictation_e2e: FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        for target in reversed(mounted):
            run("umount", target)
        shutil.rmtree(root, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# desktop: the services, the program, the dictation


class Desktop(Session):
    def __init__(self, args):
        super().__init__(args, "dictation_e2e")
        self.keyring_pid = None

    # -- session services ----------------------------------------------------------------------

    def start_keyring(self):
        # Unlocked with a non-empty password, so that the login collection exists; it forks.
        started = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], env=self.env,
                                 input=KEYRING_PASSWORD, capture_output=True, text=True, timeout=WAIT)
        check(started.returncode == 0, f"gnome-keyring-daemon: {started.stderr.strip()}")

        def owner():
            reply = run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                        "string:org.freedesktop.secrets", env=self.env)
            found = re.search(r"uint32 (\d+)", reply.stdout) if reply.returncode == 0 else None
            return int(found.group(1)) if found else None

        self.keyring_pid = wait_for("Secret Service on the session bus", owner)

    def pactl(self, *argv):
        return run("pactl", *argv, env=self.env)

    def start_sound(self):
        server = self.spawn("pulseaudio", ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                           "--disallow-exit", "--load=module-native-protocol-unix",
                                           "--log-target=stderr"])
        wait_for("PulseAudio server", lambda: self.pactl("info").returncode == 0, self.gone("pulseaudio", server))
        for argv in (("load-module", "module-null-sink", "sink_name=mic", f"rate={SINK_RATE}", "format=float32le",
                      "channels=2"),
                     ("set-default-sink", "mic"), ("set-default-source", "mic.monitor")):
            done = self.pactl(*argv)
            check(done.returncode == 0, f"pactl {' '.join(argv)}: {done.stdout}{done.stderr}")
        # Silence keeps the monitor delivering from the first moment of a take.
        self.spawn("silence", ["pacat", "--playback", "-d", "mic", "--latency-msec=20", "--format=s16le",
                               f"--rate={SINK_RATE}", "--channels=2", "/dev/zero"])
        return self.make_tone()

    def source_rate(self):
        sources = self.pactl("list", "short", "sources").stdout
        found = re.search(r"^\d+\s+mic\.monitor\s.*?(\d+)Hz", sources, re.MULTILINE)
        check(found, f"no mic.monitor source: {sources!r}")
        return int(found.group(1))

    # -- clipboard and paste target -----------------------------------------------------------

    def clipboard(self):
        out = run("timeout", "20", "xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING", env=self.env)
        return out.stdout if out.returncode == 0 else None

    def own_clipboard(self):
        source = self.path("earlier.txt")
        with open(source, "w") as out:
            out.write(EARLIER_CLIPBOARD)
        xclip = self.spawn("xclip", ["xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i",
                                     source])
        wait_for("the earlier text on the clipboard", lambda: self.clipboard() == EARLIER_CLIPBOARD,
                 self.gone("xclip", xclip))

    def start_field(self):
        self.field_file = self.path("field.txt")
        field = self.spawn("text field", [self.args.text_field, self.field_file, str(FIELD_LATE_MS)], log="field.log",
                           stdout=subprocess.PIPE)
        said = self.first_line("the text field's ready line (it has the focus)", field, self.gone("text field", field))
        check(said.split(b"\n")[0] == b"ready", f"text field said {said!r}")
        self.field_said = bytearray(said)
        windows = wait_for("the text field's window",
                           lambda: self.windows(field.pid, FIELD_TITLE, visible=True), self.gone("text field", field))
        check(len(windows) == 1, f"expected one text field window, found {windows}")
        self.field_window = windows[0]
        return field

    def await_field_keys(self, count, field):
        """Until Ctrl+V has reached the field `count` times in all: it says "keys" each time."""
        fd = field.stdout.fileno()
        while self.field_said.count(b"keys\n") < count:
            ready, _, _ = select.select([fd], [], [], WAIT)
            check(ready, f"Ctrl+V did not reach the text field within {WAIT:.0f} s")
            chunk = os.read(fd, 4096)
            check(chunk, "the text field ended")
            self.field_said.extend(chunk)

    def windows(self, pid, title, visible):
        argv = ["xdotool", "search", "--all", "--pid", str(pid), "--name", f"^{re.escape(title)}$"]
        if visible:
            argv.insert(2, "--onlyvisible")
        return [int(w) for w in run(*argv, env=self.env).stdout.split()]

    def focused(self):
        out = run("xdotool", "getwindowfocus", env=self.env)
        return int(out.stdout) if out.returncode == 0 and out.stdout.strip().isdigit() else None

    def check_hud_placement(self, hud, program_gone):
        """Bottom centre of the screen, HUD_BOTTOM_MARGIN above its edge, without taking the focus."""
        def geometry():
            text = run("xwininfo", "-id", str(hud), env=self.env).stdout
            field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", text).group(1))
            return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))

        expected = ((SCREEN_SIZE[0] - HUD_SIZE[0]) // 2, SCREEN_SIZE[1] - HUD_SIZE[1] - HUD_BOTTOM_MARGIN) + HUD_SIZE
        # The window manager may place the window a moment after it is mapped.
        try:
            wait_for("the HUD at the bottom centre", lambda: geometry() == expected, program_gone)
        except Failure as failure:
            raise Failure(f"{failure}: x, y, width, height are {geometry()}, expected {expected}")
        check(self.focused() == self.field_window, "the HUD took the keyboard focus")

    def xdotool(self, *argv):
        done = run("xdotool", *argv, env=self.env)
        check(done.returncode == 0, f"xdotool {' '.join(argv)}: {done.stderr.strip()}")

    # -- the test ------------------------------------------------------------------------------

    def run(self):
        self.start_keyring()
        tone = self.start_sound()
        rate = self.source_rate()
        # The namespace's own port 443, where the service's names lead.
        self.start_standin([TRANSCRIBE_ROUTE, {"method": "GET", "path": UPDATE_PATH, "status": 404,
                                               "body": "no release"}], port=443)
        stored = run(self.args.store_token, TOKEN, env=self.env, timeout=WAIT)
        check(stored.returncode == 0, f"store_token: {stored.stderr.strip()}")

        self.own_clipboard()
        field = self.start_field()
        program = self.spawn("program", [self.args.program], log="program.log")
        program_gone = self.gone("the program", program)
        wait_for(f"mapped {MAIN_TITLE!r} window", lambda: self.windows(program.pid, MAIN_TITLE, True), program_gone)
        # The update check is started right after the hotkey is registered.
        wait_for("the start-up update check", lambda: self.requests("GET", UPDATE_PATH), program_gone)
        self.xdotool("windowactivate", "--sync", str(self.field_window))
        wait_for("keyboard focus on the text field", lambda: self.focused() == self.field_window, program_gone)

        self.dictate(tone, program, program_gone, check_hud=True)
        self.await_transcript(program_gone)
        check(program.poll() is None, f"the program ended with {program.returncode} after the paste")

        upload = self.the_upload()
        # The settings page asked for the account at load: a page call through the real bridge
        # in the real webview reached the program's command and its service request.
        account = [e for e in self.requests("GET", "/api/dalnik/me")
                   if {k.lower(): v for k, v in e["headers"]}.get("authorization") == f"Bearer {TOKEN}"]
        check(account, "the settings page never reached fetch_me through the page bridge")
        self.check_upload(upload, rate)
        self.await_clipboard_back(EARLIER_CLIPBOARD, program_gone)
        check(program.poll() is None, f"the program ended with {program.returncode}")

        # SIGTERM while the paste waits for the field, which reads FIELD_LATE_MS after Ctrl+V: the
        # program lets the paste finish, so the field still gets the transcript from it.
        wait_for("the HUD hidden after the first take", lambda: not self.windows(program.pid, HUD_TITLE, True),
                 program_gone)
        self.dictate(tone, program, program_gone, check_hud=False)
        self.await_field_keys(2, field)
        program.send_signal(signal.SIGTERM)
        code = self.ended(program, STOP_WAIT * 2, "SIGTERM")
        check(code in (0, -signal.SIGTERM), f"the program ended with {code} after SIGTERM")
        try:
            wait_for("the second transcript in the text field", lambda: self.field_text() == TRANSCRIPT * 2)
        except Failure as failure:
            raise Failure(f"{failure}; the field holds {self.field_text()!r}")
        bad = [line for line in self.log_of("program").splitlines() if FATAL_LINE.search(line)]
        check(not bad, "the program reported:\n  " + "\n  ".join(bad))

    def dictate(self, tone, program, program_gone, check_hud):
        """One take: the hotkey held while the tone plays into the microphone."""
        self.xdotool("keydown", "ctrl+space")
        try:
            # The HUD shows once the microphone is open.
            huds = wait_for("the HUD while the hotkey is held", lambda: self.windows(program.pid, HUD_TITLE, True),
                            program_gone)
            check(len(huds) == 1, f"expected one HUD window, found {huds}")
            if check_hud:
                self.check_hud_placement(huds[0], program_gone)
            self.play(tone)
        finally:
            self.xdotool("keyup", "space", "ctrl")

    def close(self):
        super().close()
        if self.keyring_pid is not None:
            try:
                os.kill(self.keyring_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass


def desktop(args):
    session = Desktop(args)
    return session.main(session.run, ("program", "pulseaudio", "field"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stage", choices=("outer", "namespace", "desktop"), default="outer")
    parser.add_argument("--ca-dir")
    parser.add_argument("--program", required=True)
    parser.add_argument("--store-token", required=True)
    parser.add_argument("--text-field", required=True)
    args = parser.parse_args()
    args.forward = ["--program", args.program, "--store-token", args.store_token, "--text-field", args.text_field]
    return {"outer": outer, "namespace": namespace, "desktop": desktop}[args.stage](args)


if __name__ == "__main__":
    sys.exit(main())
