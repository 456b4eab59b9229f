#!/usr/bin/python3
"""Renders resources/harkwell.svg into the tray pictures committed beside it:
Harkwell.png (48 px, for the indicator) and Harkwell.ico (16, 32 and 48 px,
for the general tray). Needs rsvg-convert (librsvg2-bin)."""
import struct
import subprocess
import sys
import zlib
from pathlib import Path

RES = Path(__file__).resolve().parents[1] / "resources"


def render(size):
    return subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), str(RES / "harkwell.svg")],
                          check=True, capture_output=True).stdout


def rgba_rows(png):
    """The rows of an 8-bit RGBA, non-interlaced PNG, as bytes."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        body = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), "expected 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if f == 1:
                line[x] = (line[x] + a) & 0xFF
            elif f == 2:
                line[x] = (line[x] + b) & 0xFF
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, rows


def ico_entry(size):
    """A 32-bit BGRA bitmap entry, rows bottom-up, with an all-zero AND mask."""
    width, rows = rgba_rows(render(size))
    pixels = b"".join(bytes(px for i in range(0, len(r), 4) for px in (r[i + 2], r[i + 1], r[i], r[i + 3]))
                      for r in reversed(rows))
    mask = b"\0" * (((width + 31) // 32) * 4 * width)
    header = struct.pack("<IiiHHIIiiII", 40, width, width * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def main():
    (RES / "Harkwell.png").write_bytes(render(48))
    sizes = [16, 32, 48]
    images = [ico_entry(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    (RES / "Harkwell.ico").write_bytes(out + b"".join(images))
    return 0


if __name__ == "__main__":
    sys.exit(main())
