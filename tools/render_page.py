#!/usr/bin/env python3
"""Fills the build-time placeholders of a page in ui/.

Usage: render_page.py <in> <out> API_BASE=<value> PLATFORM=<linux|windows>

Placeholders:
  %API_BASE%  the service origin as configured (DALNIK_API_BASE), e.g. "https://mirelon.example"
  %API_HOST%  the host name of that origin, e.g. "mirelon.example"
  %PLATFORM%  the platform the program is built for (DALNIK_PLATFORM): "linux" or "windows"

The value must be a bare http(s) origin: scheme, host and optional port, no path, query,
fragment, user info or trailing slash. Pages put these values into HTML text and attributes
unescaped, so anything outside that shape is refused rather than escaped; so is a platform
outside the two. A page without placeholders is copied unchanged (the settings may then be left
out). A placeholder left unfilled is an error.
"""

import re
import sys
from pathlib import Path

ORIGIN = re.compile(r"^(https?)://([A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)(?::([0-9]{1,5}))?$")
PLACEHOLDER = re.compile(r"%[A-Z_]+%")
PLATFORMS = ("linux", "windows")
SETTINGS = ("API_BASE", "PLATFORM")


def values_for(settings: dict[str, str]) -> dict[str, str]:
    values = {}
    base = settings.get("API_BASE")
    if base is not None:
        match = ORIGIN.match(base)
        if not match:
            raise ValueError(f"API_BASE must be an origin such as https://host[:port], got {base!r}")
        values.update({"%API_BASE%": base, "%API_HOST%": match.group(2)})
    platform = settings.get("PLATFORM")
    if platform is not None:
        if platform not in PLATFORMS:
            raise ValueError(f"PLATFORM must be one of {', '.join(PLATFORMS)}, got {platform!r}")
        values["%PLATFORM%"] = platform
    return values


def render(text: str, values: dict[str, str]) -> str:
    out = PLACEHOLDER.sub(lambda m: values.get(m.group(0), m.group(0)), text)
    left = sorted(set(PLACEHOLDER.findall(out)))
    if left:
        raise ValueError("placeholders without a value: " + ", ".join(left))
    return out


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, target, pairs = Path(argv[1]), Path(argv[2]), argv[3:]
    settings = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or key not in SETTINGS:
            print(f"render_page.py: unknown setting {pair!r}", file=sys.stderr)
            return 2
        settings[key] = value
    try:
        text = render(source.read_text(encoding="utf-8"), values_for(settings))
    except (OSError, ValueError) as e:
        print(f"render_page.py: {source}: {e}", file=sys.stderr)
        return 1
    target.parent.mkdir(parents=True, exist_ok=True)
    tmp = target.with_name(target.name + ".tmp")
    tmp.write_text(text, encoding="utf-8", newline="")
    tmp.replace(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
