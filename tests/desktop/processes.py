"""What /proc tells of a process and the processes below it (WebKit's web and network processes):
the one set of readers for the desktop tests and bench/idle_memory.py. A process that has ended
reads as empty: no fields, no memory, no time."""
import os
from pathlib import Path


def descendants(pid):
    """Every process below pid (not pid itself), from the children lists of its threads."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        for task in os.listdir(f"/proc/{parent}/task") if os.path.isdir(f"/proc/{parent}/task") else []:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as children:
                    kids = [int(c) for c in children.read().split()]
            except OSError:
                continue
            found += kids
            todo += kids
    return found


def status_field(pid, name):
    """The text of one field of /proc/PID/status ("Name", "State", "VmRSS"), or None."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(name + ":"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def rss_kib(pid):
    return kib(pid, "status", "VmRSS")


def alive(pid):
    state = status_field(pid, "State")
    return state is not None and not state.startswith("Z")


def kib(pid, path, field):
    """A "Field: N kB" line of /proc/PID/PATH (status, smaps_rollup) in KiB; 0 when there is none."""
    try:
        for line in Path(f"/proc/{pid}/{path}").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pids):
    """The user and system CPU time of the processes together, in clock ticks."""
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total


def mappings(pid):
    """Resident and proportional KiB per mapped file, all anonymous memory under one name."""
    sizes, current = {}, None
    try:
        lines = Path(f"/proc/{pid}/smaps").read_text().splitlines()
    except OSError:
        return sizes
    for line in lines:
        fields = line.split()
        if not fields[0].endswith(":"):
            path = " ".join(fields[5:])
            current = sizes.setdefault(path if path.startswith("/") else "[anonymous]", [0, 0])
        elif fields[0] == "Rss:":
            current[0] += int(fields[1])
        elif fields[0] == "Pss:":
            current[1] += int(fields[1])
    return sizes
