#!/usr/bin/env python3
"""The Windows program as it is shipped (dist/ of the build folder) carries no debug information;
its symbols stay in the build folder, in the file its GNU debuglink names, with the checksum that
the link records.

    shipped_program_test.py --program DIST_EXE --symbols DEBUG_FILE --objdump OBJDUMP --objcopy OBJCOPY
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def sections(objdump, path):
    shown = subprocess.run([objdump, "-h", path], capture_output=True, text=True, check=True).stdout
    return [words[1] for words in (line.split() for line in shown.splitlines())
            if len(words) > 1 and words[0].isdigit()]


def debuglink(objcopy, path):
    """The file name and the checksum that the program's .gnu_debuglink records, or None."""
    with tempfile.TemporaryDirectory() as scratch:
        link = os.path.join(scratch, "debuglink")
        subprocess.run([objcopy, "--dump-section", f".gnu_debuglink={link}", path, os.path.join(scratch, "copy")],
                       capture_output=True)
        if not os.path.isfile(link):
            return None
        with open(link, "rb") as file:
            content = file.read()
    return content.split(b"\0", 1)[0].decode(), struct.unpack("<I", content[-4:])[0]


def main():
    parser = argparse.ArgumentParser()
    for name in ("--program", "--symbols", "--objdump", "--objcopy"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    failures = []

    shipped = sections(args.objdump, args.program)
    debug = [name for name in shipped if name.startswith((".debug", ".zdebug"))]
    if debug:
        failures.append(f"the shipped program carries debug sections {debug}")
    if ".debug_info" not in sections(args.objdump, args.symbols):
        failures.append(f"{args.symbols} holds no debug information")
    link = debuglink(args.objcopy, args.program)
    if link is None:
        failures.append("the shipped program names no symbol file (no .gnu_debuglink)")
    else:
        name, crc = link
        if name != os.path.basename(args.symbols):
            failures.append(f"the shipped program names the symbol file {name}")
        with open(args.symbols, "rb") as file:
            if zlib.crc32(file.read()) != crc:
                failures.append(f"{args.symbols} is not the file whose checksum the shipped program records")

    print(f"shipped_program: {os.path.getsize(args.program) / 1e6:.1f} MB shipped, "
          f"{os.path.getsize(args.symbols) / 1e6:.1f} MB of symbols kept")
    for failure in failures:
        print(f"shipped_program: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
