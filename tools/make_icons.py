#!/usr/bin/env python3
"""Draws the program's mark (a green document with a folded corner and a
check) and writes the bundle icons and the raw 32x32 RGBA window icon.
Pure standard library so it runs anywhere: python3 tools/make_icons.py icons/"""
import struct
import sys
import zlib
from pathlib import Path

GREEN = (0, 159, 88)


def inside(x, y):
    """The mark on a unit square, (0,0) top left."""
    # document body with a folded top-right corner
    left, right, top, bottom, fold = 0.18, 0.82, 0.06, 0.94, 0.22
    if not (left <= x <= right and top <= y <= bottom):
        return False
    if x - (right - fold) > y - top:  # cut corner
        return False
    # the check, cut out of the body
    def near_segment(px, py, ax, ay, bx, by, w):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
        cx, cy = ax + t * dx, ay + t * dy
        return (px - cx) ** 2 + (py - cy) ** 2 <= w * w
    if near_segment(x, y, 0.32, 0.58, 0.45, 0.72, 0.055) or near_segment(x, y, 0.45, 0.72, 0.69, 0.42, 0.055):
        return False
    return True


def render(size, samples=4):
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            hits = 0
            for sj in range(samples):
                for si in range(samples):
                    if inside((i + (si + 0.5) / samples) / size, (j + (sj + 0.5) / samples) / size):
                        hits += 1
            alpha = round(255 * hits / (samples * samples))
            row += bytes(GREEN + (alpha,)) if alpha else bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows, size):
    raw = b"".join(b"\x00" + r for r in rows)
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(pngs):
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, data = b"", b""
    for size, blob in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def icns(pngs):
    body = b""
    for tag, blob in pngs:
        body += tag + struct.pack(">I", len(blob) + 8) + blob
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "icons")
    out.mkdir(parents=True, exist_ok=True)
    images = {s: render(s) for s in (32, 128, 256)}
    blobs = {s: png(rows, s) for s, rows in images.items()}
    (out / "32x32.png").write_bytes(blobs[32])
    (out / "128x128.png").write_bytes(blobs[128])
    (out / "128x128@2x.png").write_bytes(blobs[256])
    (out / "icon.ico").write_bytes(ico([(32, blobs[32]), (128, blobs[128]), (256, blobs[256])]))
    (out / "icon.icns").write_bytes(icns([(b"ic07", blobs[128]), (b"ic08", blobs[256])]))
    (out / "32x32.rgba").write_bytes(b"".join(images[32]))


if __name__ == "__main__":
    main()
