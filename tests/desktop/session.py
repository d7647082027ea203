#!/usr/bin/env python3
"""Runs one command inside a private desktop and cleans everything up afterwards.

    session.py [--wm] [--compositor] [--keep] -- command [args...]

The desktop: a temporary HOME with its own XDG_* folders, an X server (Xvfb, display number
chosen by the server, 1920x1080x24), a private D-Bus session bus, and optionally openbox as the
window manager and xcompmgr as the compositor. The command's exit status is returned (128 + n for
a signal). Further services (keyring, sound server) hook in as one more start function below.
"""
import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCREEN = "1920x1080x24"
READY_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
PR_SET_CHILD_SUBREAPER = 36
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


def die_with_session():
    """In each child: killed when this helper dies, even by SIGKILL (a test runner's time-out)."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def selection_owned(display, name):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        return False
    try:
        return x11.XGetSelectionOwner(connection, x11.XInternAtom(connection, name.encode(), 0)) != 0
    finally:
        x11.XCloseDisplay(connection)


class Session:
    def __init__(self, keep):
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix="dalnik-desktop-")
        self.env = dict(os.environ)
        self.services = []  # (name, Popen), stopped in reverse order

    def folder(self, name, mode=0o755):
        path = os.path.join(self.root, name)
        os.makedirs(path, mode=mode, exist_ok=True)
        os.chmod(path, mode)
        return path

    def start_home(self):
        home = self.folder("home")
        self.env.update(
            HOME=home,
            XDG_CONFIG_HOME=self.folder("home/.config"),
            XDG_DATA_HOME=self.folder("home/.local/share"),
            XDG_CACHE_HOME=self.folder("home/.cache"),
            XDG_STATE_HOME=self.folder("home/.local/state"),
            XDG_RUNTIME_DIR=self.folder("runtime", 0o700),
            TMPDIR=self.folder("tmp"),
            # Loads faster and renders the same under Xvfb.
            WEBKIT_DISABLE_DMABUF_RENDERER="1",
            # No accessibility bus: it would be activated on the private bus and outlive the test.
            NO_AT_BRIDGE="1",
        )
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER"):
            self.env.pop(name, None)

    def spawn(self, name, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, start_new_session=True,
                                   preexec_fn=die_with_session, **kwargs)
        self.services.append((name, process))
        return process

    def read_line(self, name, fd, process):
        """The first line a service writes to fd (it closes or keeps it open)."""
        deadline = time.monotonic() + READY_TIMEOUT
        data = b""
        os.set_blocking(fd, False)
        while b"\n" not in data:
            if process.poll() is not None and not data:
                raise RuntimeError(f"{name} exited with {process.returncode} before it was ready")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name} was not ready after {READY_TIMEOUT} s")
            try:
                chunk = os.read(fd, 256)
                if chunk:
                    data += chunk
                    continue
                if process.poll() is not None:
                    break
            except BlockingIOError:
                pass
            time.sleep(0.02)
        os.close(fd)
        return data.decode().strip()

    def start_x(self):
        read_fd, write_fd = os.pipe()
        process = self.spawn(
            "Xvfb",
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,),
            stderr=subprocess.DEVNULL,
        )
        os.close(write_fd)
        self.env["DISPLAY"] = ":" + self.read_line("Xvfb", read_fd, process)

    def start_bus(self):
        read_fd, write_fd = os.pipe()
        process = self.spawn(
            "dbus-daemon",
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={write_fd}",
             "--address=unix:dir=" + self.env["XDG_RUNTIME_DIR"]],
            pass_fds=(write_fd,),
            stderr=subprocess.DEVNULL,
        )
        os.close(write_fd)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.read_line("dbus-daemon", read_fd, process)

    def wait_for(self, name, process, probe):
        deadline = time.monotonic() + READY_TIMEOUT
        while not probe():
            if process.poll() is not None:
                raise RuntimeError(f"{name} exited with {process.returncode}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name} was not ready after {READY_TIMEOUT} s")
            time.sleep(0.05)

    def root_has(self, atom):
        probe = subprocess.run(["xprop", "-root", atom], env=self.env, capture_output=True, text=True)
        return probe.returncode == 0 and "not found" not in probe.stdout and "no such atom" not in probe.stdout

    def start_wm(self):
        process = self.spawn("openbox", ["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.wait_for("openbox", process, lambda: self.root_has("_NET_SUPPORTING_WM_CHECK"))

    def start_compositor(self):
        process = self.spawn("xcompmgr", ["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A compositing manager announces itself by owning this selection.
        self.wait_for("xcompmgr", process, lambda: selection_owned(self.env["DISPLAY"], "_NET_WM_CM_S0"))

    def stop(self, process, sig=signal.SIGTERM):
        if process.poll() is not None:
            return
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def close(self):
        for _, process in reversed(self.services):
            self.stop(process)
        self.reap_orphans()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print(f"session: kept {self.root}", file=sys.stderr)

    def reap_orphans(self):
        """Helpers that outlived their parents were re-parented to us: stop and reap them."""
        me = str(os.getpid())
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    parent = stat.read().rsplit(")", 1)[1].split()[1]
            except OSError:
                continue
            if parent == me:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                    os.waitpid(int(pid), 0)
                except (ProcessLookupError, ChildProcessError):
                    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wm", action="store_true", help="run openbox as the window manager")
    parser.add_argument("--compositor", action="store_true", help="run xcompmgr as the compositor")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")

    # Orphaned grandchildren (web processes of a killed program) come to us, not to init.
    LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    session = Session(args.keep)
    child = None

    def on_signal(signum, _frame):
        if child is not None:
            session.stop(child, signum)
        session.close()
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        session.start_home()
        session.start_x()
        session.start_bus()
        if args.wm:
            session.start_wm()
        if args.compositor:
            session.start_compositor()
        child = subprocess.Popen(command, env=session.env, start_new_session=True, preexec_fn=die_with_session)
        code = child.wait()
        return 128 - code if code < 0 else code
    except RuntimeError as error:
        print(f"session: {error}", file=sys.stderr)
        return 1
    finally:
        if child is not None:
            session.stop(child)
        session.close()


if __name__ == "__main__":
    sys.exit(main())
