#!/usr/bin/env python3
"""Draws the application icon and writes resources/brevora.ico.

The picture: a blue rounded square holding a white chevron and three lines
of text, a short input growing into its text. It is drawn from distance
fields at every size (no scaling of one bitmap), so small images stay sharp.
The file holds 13 images: 32 and 16 px at 4 bits, 48, 32 and 16 px at
8 bits, 256 px as PNG, and 64, 48, 40, 32, 24, 20 and 16 px at 32 bits.
Only the standard library is used; run it again after changing the drawing.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

# Total size of the written file; the PNG image carries a private padding
# chunk that fills what the images leave.
FILE_SIZE = 124_667

TOP = (0x3B, 0x82, 0xF6)
BOTTOM = (0x1D, 0x4E, 0xD8)
WHITE = (0xFF, 0xFF, 0xFF)


def rounded_box(px, py, cx, cy, half, radius):
    qx = abs(px - cx) - half + radius
    qy = abs(py - cy) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def capsule(px, py, ax, ay, bx, by, radius):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - radius


STROKES = [
    (0.22, 0.33, 0.37, 0.50, 0.058),
    (0.37, 0.50, 0.22, 0.67, 0.058),
    (0.48, 0.34, 0.79, 0.34, 0.048),
    (0.48, 0.50, 0.70, 0.50, 0.048),
    (0.48, 0.66, 0.79, 0.66, 0.048),
]


def sample(u, v):
    """Straight RGBA floats of the picture at unit coordinates (u, v)."""
    if rounded_box(u, v, 0.5, 0.5, 0.47, 0.21) > 0:
        return None
    if min(capsule(u, v, *s) for s in STROKES) <= 0:
        return WHITE
    t = min(max((v - 0.03) / 0.94, 0.0), 1.0)
    return tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3))


def render(size):
    """size x size RGBA bytes, rows top to bottom, 4x4 samples per pixel."""
    grid = 4
    pixels = bytearray()
    for y in range(size):
        for x in range(size):
            r = g = b = a = 0.0
            for sy in range(grid):
                for sx in range(grid):
                    colour = sample((x + (sx + 0.5) / grid) / size, (y + (sy + 0.5) / grid) / size)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1
            if a:
                pixels += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / grid ** 2)))
            else:
                pixels += bytes(4)
    return bytes(pixels)


def and_mask(rgba, size):
    """1-bit transparency mask, bottom-up rows padded to 32 bits."""
    stride = ((size + 31) // 32) * 4
    out = bytearray()
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            if rgba[(y * size + x) * 4 + 3] < 128:
                row[x // 8] |= 0x80 >> (x % 8)
        out += row
    return bytes(out)


def dib_header(size, bits, colours=0):
    # Height counts the colour rows and the mask rows.
    return struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, colours, 0)


def bmp_32(rgba, size):
    rows = bytearray()
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            rows += bytes((b, g, r, a))
    return dib_header(size, 32) + bytes(rows) + and_mask(rgba, size)


def opaque_colours(rgba):
    return [tuple(rgba[i:i + 3]) for i in range(0, len(rgba), 4) if rgba[i + 3] >= 128]


def nearest(palette, colour):
    return min(range(len(palette)), key=lambda i: sum((palette[i][k] - colour[k]) ** 2 for k in range(3)))


def build_palette(colours, count):
    """A palette of `count` colours for `colours`: a few rounds of k-means
    seeded with the most frequent ones."""
    frequency = {}
    for c in colours:
        frequency[c] = frequency.get(c, 0) + 1
    palette = [c for c, _ in sorted(frequency.items(), key=lambda item: -item[1])][:count]
    if len(frequency) > count:
        for _ in range(6):
            sums = [[0, 0, 0, 0] for _ in palette]
            for c, n in frequency.items():
                s = sums[nearest(palette, c)]
                for k in range(3):
                    s[k] += c[k] * n
                s[3] += n
            palette = [tuple(round(s[k] / s[3]) for k in range(3)) if s[3] else p for s, p in zip(sums, palette)]
    palette += [(0, 0, 0)] * (count - len(palette))
    return palette


def bmp_indexed(rgba, size, bits):
    count = 1 << bits
    palette = build_palette(opaque_colours(rgba), count)
    cache = {}
    stride = ((size * bits + 31) // 32) * 4
    rows = bytearray()
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            i = (y * size + x) * 4
            colour = tuple(rgba[i:i + 3])
            index = 0 if rgba[i + 3] < 128 else cache.setdefault(colour, nearest(palette, colour))
            if bits == 8:
                row[x] = index
            else:
                row[x // 2] |= index << (4 if x % 2 == 0 else 0)
        rows += row
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return dib_header(size, bits, count if bits < 8 else 0) + table + bytes(rows) + and_mask(rgba, size)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(rgba, size, padding=0):
    raw = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    chunks = png_chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    chunks += png_chunk(b"IDAT", zlib.compress(raw, 9))
    if padding:
        # Ancillary and private (lower-case first and second letters):
        # decoders skip it.
        chunks += png_chunk(b"brPd", bytes(padding - 12))
    return b"\x89PNG\r\n\x1a\n" + chunks + png_chunk(b"IEND", b"")


# (size, bits, format) in file order.
LAYOUT = [(32, 4, "bmp"), (16, 4, "bmp"), (48, 8, "bmp"), (32, 8, "bmp"), (16, 8, "bmp"), (256, 32, "png"),
          (64, 32, "bmp"), (48, 32, "bmp"), (40, 32, "bmp"), (32, 32, "bmp"), (24, 32, "bmp"), (20, 32, "bmp"),
          (16, 32, "bmp")]


def encode(size, bits, kind, pictures, padding=0):
    rgba = pictures[size]
    if kind == "png":
        return png(rgba, size, padding)
    return bmp_32(rgba, size) if bits == 32 else bmp_indexed(rgba, size, bits)


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, body = b"", b""
    for (size, bits, _), data in zip(LAYOUT, images):
        colours = 16 if bits == 4 else 0
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
        body += data
    return header + entries + body


def main():
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("brevora.ico")
    pictures = {size: render(size) for size in sorted({size for size, _, _ in LAYOUT})}
    images = [encode(size, bits, kind, pictures) for size, bits, kind in LAYOUT]
    short = FILE_SIZE - len(ico(images))
    if short < 0:
        raise SystemExit(f"images too large by {-short} bytes")
    if short:
        if short < 12:
            raise SystemExit(f"cannot pad {short} bytes")
        png_index = [kind for _, _, kind in LAYOUT].index("png")
        size, bits, kind = LAYOUT[png_index]
        images[png_index] = encode(size, bits, kind, pictures, padding=short)
    data = ico(images)
    assert len(data) == FILE_SIZE, len(data)
    target.write_bytes(data)
    print(f"wrote {target} ({len(data)} bytes, {len(images)} images)")


if __name__ == "__main__":
    main()
