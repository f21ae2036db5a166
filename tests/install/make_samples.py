#!/usr/bin/env python3
"""Writes one small picture of every family the desktop entry offers to open, into a folder.

The pictures are made by tools nobody here wrote (ffmpeg), taken from the test suite's own
files (HEIC, AVIF, JPEG XL, PSD), or, for camera raw, a linear DNG built from its tags.
    make_samples.py PICTURES_DIR OUT_DIR
"""
import os
import shutil
import struct
import subprocess
import sys


def dng(width=32, height=24):
    """A linear-RGB DNG: the left half red, the right half blue (LibRaw needs 22 x 22 or more)."""
    strip = bytearray()
    for _ in range(height):
        for x in range(width):
            strip += struct.pack("<3H", *((60000, 2000, 2000) if x < width // 2 else (2000, 2000, 60000)))
    entries = []  # (tag, type, count, value bytes)

    def add(tag, kind, values):
        fmt = {1: "B", 2: "s", 3: "H", 4: "I", 5: "II", 10: "ii"}[kind]
        if kind == 2:
            data = values.encode() + b"\0"
            entries.append((tag, kind, len(data), data))
            return
        data = b"".join(struct.pack("<" + fmt, *(v if isinstance(v, tuple) else (v,))) for v in values)
        entries.append((tag, kind, len(values), data))

    frac = lambda v: (int(round(v * 10000)), 10000)
    add(254, 4, [0]); add(256, 4, [width]); add(257, 4, [height]); add(258, 3, [16, 16, 16])
    add(259, 3, [1]); add(262, 3, [34892]); add(271, 2, "Picarello"); add(272, 2, "Test Camera")
    add(273, 4, [0]); add(274, 3, [1]); add(277, 3, [3]); add(278, 4, [height])
    add(279, 4, [len(strip)]); add(284, 3, [1]); add(50706, 1, [1, 4, 0, 0])
    add(50708, 2, "Picarello Test Camera"); add(50717, 4, [65535])
    add(50721, 10, [frac(v) for v in (3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415,
                                      0.0557, -0.2040, 1.0570)])
    add(50728, 5, [frac(1.0)] * 3); add(50778, 3, [21])

    ifd_size = 2 + 12 * len(entries) + 4
    extra_at = 8 + ifd_size
    tail_size = sum((len(d) + 1) & ~1 for _, _, _, d in entries if len(d) > 4)
    strip_at = extra_at + tail_size
    out = bytearray(b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries)))
    tail = bytearray()
    for tag, kind, count, data in entries:
        if tag == 273:
            data = struct.pack("<I", strip_at)
        out += struct.pack("<HHI", tag, kind, count)
        if len(data) <= 4:
            out += data.ljust(4, b"\0")
        else:
            out += struct.pack("<I", extra_at + len(tail))
            tail += data + (b"\0" if len(data) % 2 else b"")
    out += struct.pack("<I", 0) + tail + strip
    return bytes(out)


def main():
    data, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    source = os.path.join(out, "source.png")
    ffmpeg = ["ffmpeg", "-loglevel", "error", "-y"]
    subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "testsrc=size=40x30", "-frames:v", "1", source],
                   check=True)
    by_ffmpeg = {"picture.gif": [], "picture.bmp": [], "picture.tif": [], "picture.webp": [],
                 "picture.ppm": [], "picture.jpg": [], "picture.tga": [], "picture.pcx": [],
                 "picture.qoi": []}
    for name, extra in by_ffmpeg.items():
        subprocess.run(ffmpeg + ["-i", source] + extra + [os.path.join(out, name)], check=True)
    sizes = {name: "40 x 30" for name in by_ffmpeg}
    for name, size in (("rgb.heic", "7 x 5"), ("rgb.avif", "7 x 5"), ("rgb.jxl", "7 x 5"),
                       ("psd/rgb.psd", "13 x 7")):
        copy = "picture." + name.rsplit(".", 1)[1]
        shutil.copy(os.path.join(data, name), os.path.join(out, copy))
        sizes[copy] = size
    with open(os.path.join(out, "picture.dng"), "wb") as f:
        f.write(dng())
    sizes["picture.dng"] = "32 x 24"
    # What each picture must become, for convert_families.sh.
    with open(os.path.join(out, "sizes.txt"), "w") as f:
        f.writelines(f"{name}|{size}\n" for name, size in sorted(sizes.items()))


if __name__ == "__main__":
    main()
