#!/usr/bin/env python3
"""Writes a 32 x 24 linear DNG (16-bit RGB, the left half red, the right half blue) that
LibRaw decodes, to the path given; make-fixtures.sh then adds the camera data."""
import struct
import sys

W, H = 32, 24
strip = b"".join(
    struct.pack("<3H", *((60000, 2000, 2000) if x < W // 2 else (2000, 2000, 60000)))
    for y in range(H) for x in range(W))


def rationals(values):
    return b"".join(struct.pack("<iI", int(v * 10000), 10000) for v in values)


# tag, type, count, value bytes
entries = [
    (254, 4, 1, struct.pack("<I", 0)),
    (256, 4, 1, struct.pack("<I", W)),
    (257, 4, 1, struct.pack("<I", H)),
    (258, 3, 3, struct.pack("<3H", 16, 16, 16)),
    (259, 3, 1, struct.pack("<H", 1)),
    (262, 3, 1, struct.pack("<H", 34892)),
    (273, 4, 1, None),
    (277, 3, 1, struct.pack("<H", 3)),
    (278, 4, 1, struct.pack("<I", H)),
    (279, 4, 1, struct.pack("<I", len(strip))),
    (284, 3, 1, struct.pack("<H", 1)),
    (50706, 1, 4, bytes([1, 4, 0, 0])),
    (50708, 2, 12, b"Test Camera\0"),
    (50717, 4, 1, struct.pack("<I", 65535)),
    (50721, 10, 9, rationals([3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557,
                              -0.2040, 1.0570])),
    (50728, 5, 3, rationals([1, 1, 1])),
    (50778, 3, 1, struct.pack("<H", 21)),
]
ifd_size = 2 + 12 * len(entries) + 4
extra = 8 + ifd_size
tail_size = sum((len(v) + 1) & ~1 for _, _, _, v in entries if v is not None and len(v) > 4)
strip_at = extra + tail_size
out = bytearray(b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries)))
tail = bytearray()
for tag, kind, count, value in entries:
    if value is None:
        value = struct.pack("<I", strip_at)
    out += struct.pack("<HHI", tag, kind, count)
    if len(value) <= 4:
        out += value.ljust(4, b"\0")
    else:
        out += struct.pack("<I", extra + len(tail))
        tail += value
        if len(tail) % 2:
            tail += b"\0"
out += struct.pack("<I", 0) + tail + strip
open(sys.argv[1], "wb").write(out)
