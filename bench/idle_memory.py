#!/usr/bin/env python3
"""Idle memory of the program and all its child processes, beside a minimal WebKitGTK window.

    bench/idle_memory.py PROGRAM [--page RENDERED_SETTINGS_HTML] [--idle SECONDS] [--mappings N]

Runs inside a private X session (tests/desktop/session.py with a window manager): starts the
release program, waits until its settings window is mapped, lets it idle (the CPU time of the whole
tree over the second half of that time is printed too), then sums the resident
(RSS) and proportional (PSS, from /proc/PID/smaps_rollup) memory of the program and every process
below it (WebKit's web and network processes). Then it does the same for bench/one_view.c, built
here with the system compiler: one GTK window with one web view showing the same page, default
settings. PSS shares pages between the processes fairly, so its sum is the memory the whole tree
really costs; RSS counts shared libraries once per process. Under each process the N mappings with
the most resident memory are listed (a file, or all anonymous memory together), which shows at once
whether a GL driver (Mesa's swrast_dri.so and its libLLVM) is in a process.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DESKTOP_TESTS = HERE.parent / "tests" / "desktop"
SESSION = DESKTOP_TESTS / "session.py"
INSIDE = "DALNIK_IDLE_MEMORY_INSIDE"
READY_TIMEOUT = 30.0

sys.path.insert(0, str(DESKTOP_TESTS))
from processes import cpu_ticks, descendants, kib, mappings, rss_kib, status_field  # noqa: E402


def tree(root):
    """The process and every process below it."""
    return [root] + descendants(root)


def mapped_window(pid):
    done = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "."],
                          capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.strip() != ""


def measure(label, argv, idle, top):
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + READY_TIMEOUT
        while not mapped_window(process.pid):
            if process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"idle_memory: {label} showed no window")
            time.sleep(0.1)
        time.sleep(idle / 2)
        # CPU over the second half of the idle time, when start-up work is done.
        pids = tree(process.pid)
        ticks, started = cpu_ticks(pids), time.monotonic()
        time.sleep(idle / 2)
        cpu = (cpu_ticks(pids) - ticks) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - started) * 100
        rows = [(pid, status_field(pid, "Name") or "?", rss_kib(pid), kib(pid, "smaps_rollup", "Pss"), mappings(pid))
                for pid in tree(process.pid)]
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    print(f"{label}:")
    for pid, comm, rss, pss, mapped in rows:
        print(f"  {comm:<18} pid {pid:<7} RSS {rss / 1024:7.1f} MiB   PSS {pss / 1024:7.1f} MiB")
        for path, (map_rss, map_pss) in sorted(mapped.items(), key=lambda item: -item[1][0])[:top]:
            print(f"      {map_rss / 1024:7.1f} MiB RSS {map_pss / 1024:7.1f} MiB PSS  {path}")
    total_rss = sum(r[2] for r in rows)
    total_pss = sum(r[3] for r in rows)
    print(f"  {'all ' + str(len(rows)) + ' processes':<30} RSS {total_rss / 1024:7.1f} MiB   PSS {total_pss / 1024:7.1f} MiB"
          f"   idle CPU {cpu:.2f} % of a core")
    return total_rss, total_pss


def inside(args):
    with tempfile.TemporaryDirectory() as scratch:
        one_view = Path(scratch) / "one_view"
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", str(one_view), str(HERE / "one_view.c"), *flags],
                       check=True)
        print(f"idle memory after {args.idle:g} s idle")
        measure("program", [args.program], args.idle, args.mappings)
        measure("one GTK window with one web view", [str(one_view), args.page], args.idle, args.mappings)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--page", help="the rendered settings page (default: next to the program's build)")
    parser.add_argument("--idle", type=float, default=10.0)
    parser.add_argument("--mappings", type=int, default=5, help="largest mappings listed per process")
    args = parser.parse_args()
    args.program = str(Path(args.program).resolve())
    if args.page is None:
        build = Path(args.program).parent.parent
        args.page = str(build / "src" / "config" / "rendered_pages" / "settings.html")
    if os.environ.get(INSIDE):
        return inside(args)
    for tool in ("xdotool", "pkg-config"):
        if not shutil.which(tool):
            raise SystemExit(f"idle_memory: {tool} is missing")
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run([sys.executable, str(SESSION), "--wm", "--", sys.executable, str(Path(__file__).resolve()),
                           args.program, "--page", args.page, "--idle", str(args.idle),
                           "--mappings", str(args.mappings)], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
