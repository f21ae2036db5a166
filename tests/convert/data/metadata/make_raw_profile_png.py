#!/usr/bin/env python3
"""Copies a PNG with its EXIF and XMP as zTXt "Raw profile type exif/xmp" chunks, the way
older programs keep them: "\\n<name>\\n<length>\\n" and the bytes in hex, lines of 72 digits.
Arguments: the PNG, the EXIF block ("Exif\\0\\0" and TIFF), the XMP packet, the output."""
import struct
import sys
import zlib


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def raw_profile(keyword, name, data):
    digits = data.hex()
    lines = "\n".join(digits[i:i + 72] for i in range(0, len(digits), 72))
    text = f"\n{name}\n{len(data):8d}\n{lines}\n".encode()
    return chunk(b"zTXt", keyword + b"\0\0" + zlib.compress(text))


png, exif, xmp, out = sys.argv[1:5]
data = open(png, "rb").read()
head = 8 + 12 + struct.unpack(">I", data[8:12])[0]  # signature and IHDR
extra = (raw_profile(b"Raw profile type exif", "exif", open(exif, "rb").read()) +
         raw_profile(b"Raw profile type xmp", "xmp", open(xmp, "rb").read()))
open(out, "wb").write(data[:head] + extra + data[head:])
