#!/usr/bin/env python3
"""Embeds files into a generated C++ source as constants declared in a header of ours.

Usage: embed_files.py --out <file.cpp> --header <include> --namespace <ns> [items...]

Items, each emitted in the order given:
  --text NAME=PATH           const std::string_view NAME: the file's bytes (UTF-8 text is checked)
  --array NAME=A,B,...       const std::array<std::string_view, n> NAME of earlier --text constants
  --rgba NAME=PATH:WxH       const std::array<std::uint8_t, W*H*4> NAME: the pixels of an 8-bit
                             RGBA PNG (straight alpha, rows from the top) that must be W x H
"""

import argparse
import struct
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cpp_embed  # noqa: E402


class Refused(Exception):
    pass


def png_rgba(path: Path):
    """Width, height and straight RGBA rows of a non-interlaced 8-bit RGBA PNG."""
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Refused(f"{path}: not a PNG file")
    pos, header, idat = 8, None, b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = data[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc) != 4 or zlib.crc32(kind + body) != struct.unpack(">I", crc)[0]:
            raise Refused(f"{path}: damaged {kind!r} chunk")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        raise Refused(f"{path}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise Refused(f"{path}: must be 8-bit RGBA without interlacing")
    raw = zlib.decompress(idat)
    stride = width * 4
    if len(raw) != height * (stride + 1):
        raise Refused(f"{path}: image data of the wrong size")
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = prev[i]
            corner = prev[i - 4] if i >= 4 else 0
            if kind == 0:
                add = 0
            elif kind == 1:
                add = left
            elif kind == 2:
                add = up
            elif kind == 3:
                add = (left + up) // 2
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                add = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
            else:
                raise Refused(f"{path}: unknown row filter {kind}")
            line[i] = (line[i] + add) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, b"".join(rows)


def split_item(text: str, option: str):
    name, sep, value = text.partition("=")
    if not sep or not name.isidentifier() or not value:
        raise Refused(f"{option} needs NAME=VALUE, got {text!r}")
    return name, value


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--header", required=True)
    parser.add_argument("--namespace", required=True)
    args, items = parser.parse_known_args(argv[1:])

    body, texts = [], {}
    try:
        if len(items) % 2:
            raise Refused(f"an item without a value: {items[-1]!r}")
        for option, value in zip(items[::2], items[1::2]):
            name, spec = split_item(value, option)
            if option == "--text":
                data = Path(spec).read_bytes()
                data.decode("utf-8")
                texts[name] = f"{name.lower()}_data"
                body.append(f"constexpr std::string_view {texts[name]} = {cpp_embed.string_view(data)};\n"
                            f"constinit const std::string_view {name} = {texts[name]};\n")
            elif option == "--array":
                members = spec.split(",")
                missing = [m for m in members if m not in texts]
                if missing:
                    raise Refused(f"--array {name}: not embedded before: {', '.join(missing)}")
                listed = ", ".join(texts[m] for m in members)
                body.append(f"constinit const std::array<std::string_view, {len(members)}> {name}{{{listed}}};\n")
            elif option == "--rgba":
                file, _, size = spec.rpartition(":")
                want = tuple(int(n) for n in size.split("x"))
                width, height, pixels = png_rgba(Path(file))
                if (width, height) != want:
                    raise Refused(f"{file}: is {width}x{height}, must be {size}")
                body.append(f"constinit const std::array<std::uint8_t, {len(pixels)}> {name}{{\n"
                            f"{cpp_embed.byte_list(pixels)}}};\n")
            else:
                raise Refused(f"unknown item {option!r}")
    except (OSError, UnicodeDecodeError, ValueError, zlib.error, Refused) as e:
        print(f"embed_files.py: {e}", file=sys.stderr)
        return 1

    cpp_embed.write_atomically(args.out, cpp_embed.source(args.header, args.namespace, "\n".join(body),
                                                          "tools/embed_files.py"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
