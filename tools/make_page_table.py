#!/usr/bin/env python3
"""Builds the page table: each page of ui/ rendered, compressed with brotli, embedded in C++.

Usage: make_page_table.py --out <file.cpp> --header <include> --namespace <ns> --name <NAME>
         --render <render_page.py> --api-base <origin> --brotli <brotli program>
         --rendered-dir <dir> KEY=PATH [KEY=PATH...]

Writes `const std::array<StoredPage, n> NAME` with one {KEY, brotli stream, script hashes} per
page, in the order given (the hashes are the content-security sources 'sha256-...' of the page's
inline scripts, separated by spaces, so that a policy can allow exactly those scripts), and leaves each rendered page in <rendered-dir> under its file name (the tests
compare what the table unpacks to against it). A missing page is an error: the table has no
fallback page.
"""

import argparse
import base64
import hashlib
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cpp_embed  # noqa: E402


class Refused(Exception):
    pass


INLINE_SCRIPT = re.compile(r"<script>(.*?)</script>", re.S)
OTHER_SCRIPT = re.compile(r"<script\b(?!>)", re.I)


def script_hashes(text: str, path: Path) -> str:
    """The 'sha256-...' sources of the page's inline scripts; a script with attributes is refused,
    as its source could not be allowed by a hash."""
    if OTHER_SCRIPT.search(text):
        raise Refused(f"{path}: only plain inline <script> elements can be allowed by the content policy")
    return " ".join("'sha256-" + base64.b64encode(hashlib.sha256(body.encode()).digest()).decode() + "'"
                    for body in INLINE_SCRIPT.findall(text))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--out", "--rendered-dir", "--render", "--brotli"):
        parser.add_argument(option, required=True, type=Path)
    for option in ("--header", "--namespace", "--name", "--api-base"):
        parser.add_argument(option, required=True)
    parser.add_argument("pages", nargs="+", metavar="KEY=PATH")
    args = parser.parse_args(argv[1:])

    try:
        pages = []
        for item in args.pages:
            key, sep, path = item.partition("=")
            if not sep or not key.startswith("/") or not path:
                raise Refused(f"a page is KEY=PATH with KEY starting with '/', got {item!r}")
            pages.append((key, Path(path)))

        missing = [str(path) for _, path in pages if not path.is_file()]
        if missing:
            raise Refused("page missing: " + ", ".join(missing))

        entries = []
        for key, path in pages:
            rendered = args.rendered_dir / path.name
            rendered.parent.mkdir(parents=True, exist_ok=True)
            done = subprocess.run([sys.executable, str(args.render), str(path), str(rendered),
                                   f"API_BASE={args.api_base}"], capture_output=True, text=True)
            if done.returncode != 0:
                raise Refused(f"rendering {path} failed: {done.stderr.strip()}")
            packed = subprocess.run([str(args.brotli), "--stdout", "--quality=11", str(rendered)], capture_output=True)
            if packed.returncode != 0 or not packed.stdout:
                raise Refused(f"brotli failed on {rendered}: {packed.stderr.decode(errors='replace').strip()}")
            entries.append((key, packed.stdout, script_hashes(rendered.read_text(encoding="utf-8"), path)))
    except (OSError, Refused) as e:
        print(f"make_page_table.py: {e}", file=sys.stderr)
        return 1

    rows = ",\n".join(f"    StoredPage{{{cpp_embed.string_literal(key.encode(), '')},\n"
                       f"    {cpp_embed.string_view(data, '        ')},\n"
                       f"    {cpp_embed.string_literal(hashes.encode(), '')}}}" for key, data, hashes in entries)
    body = f"constinit const std::array<StoredPage, {len(entries)}> {args.name}{{{{\n{rows}}}}};\n"
    cpp_embed.write_atomically(args.out, cpp_embed.source(args.header, args.namespace, body, "tools/make_page_table.py"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
