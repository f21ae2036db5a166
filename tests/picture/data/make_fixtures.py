#!/usr/bin/python3
# Writes the decoder fixtures of this folder: small files made by Pillow, ImageMagick and
# ffmpeg (and a few variants no tool writes, built here from the format descriptions), each
# beside NAME.rgba, the reference tool's decode as raw RGBA rows, top row first. The tests
# read only the checked-in files; run this again (python3-pil, imagemagick, ffmpeg, libtiff-tools,
# liblcms2-utils, liblcms2-dev and a C compiler, icc-profiles-free, libgs-common) only to
# change them: python3 tests/picture/data/make_fixtures.py
import io
import os
import struct
import subprocess
import sys

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 13, 7


def source_rgba():
    # Odd-sized and asymmetric: a flat block top left (runs for the run-length forms), red
    # growing with x, green with y, blue falling with both, alpha from column 6 on.
    im = Image.new("RGBA", (W, H))
    for y in range(H):
        for x in range(W):
            c = (200, 30, 90) if x < 4 and y < 3 else ((20 + x * 17) % 256, (10 + y * 37) % 256,
                                                       (240 - x * 11 - y * 23) % 256)
            im.putpixel((x, y), c + (255 if x < 6 else (x * 40 + y * 9) % 256,))
    return im


def save(folder, name, data, rgba):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), "wb") as f:
        f.write(data)
    with open(os.path.join(HERE, folder, os.path.splitext(name)[0] + ".rgba"), "wb") as f:
        f.write(rgba)


def by_pillow(data):
    return Image.open(io.BytesIO(data)).convert("RGBA").tobytes()


def by_magick(data, fmt):
    return subprocess.run(["convert", fmt + ":-[0]", "-depth", "8", "rgba:-"], input=data,
                          capture_output=True, check=True).stdout


def opaque(rgba):
    out = bytearray(rgba)
    out[3::4] = b"\xff" * (len(out) // 4)
    return bytes(out)


def pillow_file(im, fmt, **options):
    b = io.BytesIO()
    im.save(b, fmt, **options)
    return b.getvalue()


# --- TGA ---------------------------------------------------------------------------------
# ImageMagick 6.9 reads and writes bottom-up TGA rows in the wrong order; Pillow follows the
# format description, so it is the reference here.

def tga_header(image_type, depth, descriptor, cmap=None, id_field=b""):
    first, length, bits = cmap if cmap else (0, 0, 0)
    return struct.pack("<BBBHHBHHHHBB", len(id_field), 1 if cmap else 0, image_type, first, length,
                       bits, 0, 0, W, H, depth, descriptor) + id_field


def tga_rle(pixels, size):
    # Runs of two or more become run packets; packets cross rows, as many writers do.
    out, i, n = bytearray(), 0, len(pixels) // size
    px = [pixels[k * size:(k + 1) * size] for k in range(n)]
    while i < n:
        run = 1
        while i + run < n and run < 128 and px[i + run] == px[i]:
            run += 1
        if run >= 2:
            out += bytes([0x80 | (run - 1)]) + px[i]
            i += run
            continue
        lit = 1
        while i + lit < n and lit < 128 and px[i + lit] != px[i + lit - 1]:
            lit += 1
        if i + lit < n and lit > 1:
            lit -= 1
        out += bytes([lit - 1]) + b"".join(px[i:i + lit])
        i += lit
    return bytes(out)


def rows(im, order_bottom_up, right_to_left, pixel):
    ys = range(H - 1, -1, -1) if order_bottom_up else range(H)
    xs = range(W - 1, -1, -1) if right_to_left else range(W)
    return b"".join(pixel(im.getpixel((x, y))) for y in ys for x in xs)


def footer(extension=None):
    ext = b""
    if extension is not None:
        ext = struct.pack("<H", 495) + bytes(492) + bytes([extension])
    return ext, lambda offset: struct.pack("<II", offset if extension is not None else 0, 0) + b"TRUEVISION-XFILE.\0"


def tga_file(header, pixels, extension=None):
    ext, tail = footer(extension)
    body = header + pixels
    return body + ext + tail(len(body) if ext else 0)


def bgr555(c, alpha_bit):
    r, g, b = (v >> 3 for v in c[:3])
    return struct.pack("<H", (alpha_bit << 15) | r << 10 | g << 5 | b)


def make_tga():
    src = source_rgba()
    rgb, grey = src.convert("RGB"), src.convert("L")
    for name, im, options in [
        ("rgb24", rgb, {}), ("rgb24-rle", rgb, {"compression": "tga_rle"}),
        ("rgb24-top-down", rgb, {"orientation": 1}),
        ("rgba32", src, {}), ("rgba32-rle-top-down", src, {"compression": "tga_rle", "orientation": 1}),
        ("grey8", grey, {}), ("grey8-rle", grey, {"compression": "tga_rle"}),
        ("grey-alpha16", src.convert("LA"), {}),
        ("mapped8", rgb.quantize(12), {}), ("mapped8-rle", rgb.quantize(12), {"compression": "tga_rle"}),
        ("mapped8-alpha", src.quantize(12), {}),
    ]:
        data = pillow_file(im, "TGA", **options)
        save("tga", name + ".tga", data, by_pillow(data))

    # Variants Pillow does not write, checked against Pillow's reading of them.
    bgr = lambda c: bytes([c[2], c[1], c[0]])
    bgra = lambda c: bytes([c[2], c[1], c[0], c[3]])
    pix = rows(rgb, True, True, bgr)
    data = tga_file(tga_header(2, 24, 0x10, id_field=b"right to left"), pix)
    save("tga", "rgb24-right-to-left.tga", data, by_pillow(data))
    data = tga_file(tga_header(10, 32, 0x38), tga_rle(rows(src, False, True, bgra), 4))
    save("tga", "rgba32-rle-top-right.tga", data, by_pillow(data))
    # No version 2 footer: known only by its header.
    data = tga_header(10, 24, 0x20) + tga_rle(rows(rgb, False, False, bgr), 3)
    save("tga", "rgb24-rle-no-footer.tga", data, by_pillow(data))
    # 32 bits whose alpha the descriptor (attribute bits 0) or the extension area (type 0,
    # "no alpha") calls meaningless: opaque.
    pix = rows(src, True, False, bgra)
    data = tga_file(tga_header(2, 32, 0x00), pix)
    save("tga", "rgba32-no-attribute-bits.tga", data, opaque(by_pillow(data)))
    data = tga_file(tga_header(2, 32, 0x08), pix, extension=0)
    save("tga", "rgba32-extension-no-alpha.tga", data, opaque(by_pillow(data)))
    data = tga_file(tga_header(2, 32, 0x08), pix, extension=3)
    save("tga", "rgba32-extension-alpha.tga", data, by_pillow(data))
    # 16 bits: 5-5-5 with the attribute bit as alpha (Pillow reads these opaque; the alpha
    # here is the bit we wrote: transparent where the source is below half).
    alpha_bit = lambda c: 1 if c[3] >= 128 else 0
    pix = rows(src, True, False, lambda c: bgr555(c, alpha_bit(c)))
    data = tga_file(tga_header(2, 16, 0x01), pix)
    ref = bytearray(by_pillow(data))
    for i, c in enumerate(src.getdata()):
        ref[i * 4 + 3] = 255 * alpha_bit(c)
    save("tga", "rgb16-alpha-bit.tga", data, bytes(ref))
    # The same without attribute bits: opaque, though no pixel has its top bit set.
    data = tga_file(tga_header(10, 16, 0x20), tga_rle(rows(src, False, False, lambda c: bgr555(c, 0)), 2))
    save("tga", "rgb16-rle-no-attribute-bits.tga", data, opaque(by_pillow(data)))
    # A colour map of 16-bit entries starting at index 5, with 24-bit entries from index 240,
    # and 8-bit indices into it.
    pal = rgb.quantize(12)
    colours = pal.getpalette()[:36]
    entries = [tuple(colours[i * 3:i * 3 + 3]) for i in range(12)]
    idx = lambda p: lambda i: bytes([i + p])
    cmap16 = b"".join(bgr555(c + (255,), 1) for c in entries)
    data = tga_file(tga_header(1, 8, 0x20, cmap=(5, 12, 16)) + cmap16, rows(pal, False, False, idx(5)))
    save("tga", "mapped8-first-5-entries16.tga", data, opaque(by_pillow(data)))
    cmap24 = b"".join(bytes([c[2], c[1], c[0]]) for c in entries)
    data = tga_file(tga_header(9, 8, 0x00, cmap=(240, 12, 24)) + cmap24,
                    tga_rle(rows(pal, True, False, idx(240)), 1))
    save("tga", "mapped8-rle-first-240.tga", data, by_pillow(data))
    # 32-bit entries whose alpha the attribute bits declare. Pillow cannot read such a map;
    # ImageMagick, which reads top-down files right, is the reference.
    alphas = [255, 0, 40, 128, 200, 255, 90, 255, 10, 255, 170, 255]
    cmap32 = b"".join(bytes([c[2], c[1], c[0], a]) for c, a in zip(entries, alphas))
    data = tga_file(tga_header(1, 8, 0x28, cmap=(0, 12, 32)) + cmap32, rows(pal, False, False, idx(0)))
    save("tga", "mapped8-entries32-alpha.tga", data, by_magick(data, "tga"))


# --- PCX ---------------------------------------------------------------------------------
# ImageMagick reads every layout; where Pillow reads a file too, the two must agree, but for
# 1 bit in 1 plane: ImageMagick shows the header's first two colours, Pillow (and we) black
# and white, which is what the files mean in practice.

EGA = [(0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170), (170, 85, 0),
       (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85), (85, 255, 255), (255, 85, 85),
       (255, 85, 255), (255, 255, 85), (255, 255, 255)]


def pcx_rle(line):
    out, i = bytearray(), 0
    while i < len(line):
        run = 1
        while i + run < len(line) and run < 63 and line[i + run] == line[i]:
            run += 1
        if run > 1 or line[i] >= 0xC0:
            out += bytes([0xC0 | run, line[i]])
        else:
            out.append(line[i])
        i += run
    return bytes(out)


def pcx_file(bits, planes, indices_or_rgb, version=5, encoding=1, pad=0, window=(3, 2), palette16=EGA,
             palette256=None):
    x0, y0 = window
    line = (W * bits + 7) // 8 + pad
    line += line & 1
    pal = b"".join(bytes(c) for c in palette16)[:48].ljust(48, b"\0")
    header = struct.pack("<BBBBHHHHHH", 0x0A, version, encoding, bits, x0, y0, x0 + W - 1, y0 + H - 1, 72, 72)
    header += pal + bytes([0, planes]) + struct.pack("<HH", line, 1) + bytes(58)
    body = bytearray()
    for y in range(H):
        scan = bytearray()
        for p in range(planes):
            row = bytearray(line)
            for x in range(W):
                v = indices_or_rgb[y * W + x]
                if bits == 8:
                    row[x] = v[p] if planes > 1 else v
                elif planes > 1:
                    if (v >> p) & 1:
                        row[x // 8] |= 0x80 >> (x % 8)
                else:
                    per = 8 // bits
                    row[x // per] |= v << (8 - bits * (x % per + 1))
            scan += row
        # Whole scan lines at once: runs go on across the planes' lines.
        body += pcx_rle(bytes(scan)) if encoding else scan
    tail = b"\x0c" + b"".join(bytes(c) for c in palette256) if palette256 else b""
    return header + bytes(body) + tail


def checked_pcx(data, mono=False):
    if mono:
        return by_pillow(data)
    ref = by_magick(data, "pcx")
    try:
        pil = by_pillow(data)
    except Exception:
        return ref
    if pil != ref:
        raise SystemExit("Pillow and ImageMagick read a PCX file differently")
    return ref


def make_pcx():
    src = source_rgba()
    rgb = src.convert("RGB")
    for name, im in [("mono", rgb.convert("1")), ("grey", rgb.convert("L")), ("palette256", rgb.quantize(40)),
                     ("rgb", rgb)]:
        data = pillow_file(im, "PCX")
        save("pcx", "pillow-" + name + ".pcx", data, checked_pcx(data, name == "mono"))
    for name, im, options in [("rgb", rgb, []), ("rgba", src, []), ("palette256", rgb.quantize(40), [])]:
        b = io.BytesIO()
        im.save(b, "PNG")
        data = subprocess.run(["convert", "png:-"] + options + ["pcx:-"], input=b.getvalue(), capture_output=True,
                              check=True).stdout
        save("pcx", "magick-" + name + ".pcx", data, checked_pcx(data))
    # Layouts no tool here writes, from the description: planar EGA, packed 2 and 4 bits,
    # 8 colours in 3 planes, padded lines, an uncompressed file.
    idx16 = list(rgb.quantize(16).getdata())
    idx4 = [i % 4 for i in list(rgb.quantize(4).getdata())]
    idx8 = [i % 8 for i in idx16]
    colours16 = [tuple(rgb.quantize(16).getpalette()[i * 3:i * 3 + 3]) for i in range(16)]
    rgbs = list(rgb.getdata())
    for name, data in [
        ("ega-4-planes", pcx_file(1, 4, idx16, palette16=colours16)),
        ("ega-3-planes-version-2", pcx_file(1, 3, idx8, version=2)),
        ("ega-2-planes-padded", pcx_file(1, 2, idx4, pad=3)),
        ("packed-4-bits", pcx_file(4, 1, idx16, palette16=colours16)),
        ("packed-2-bits-version-0", pcx_file(2, 1, idx4, version=0)),
        ("mono-window", pcx_file(1, 1, [i & 1 for i in idx16], window=(100, 7))),
        ("rgb-uncompressed", pcx_file(8, 3, rgbs, encoding=0)),
        ("rgb-padded", pcx_file(8, 3, rgbs, pad=5)),
    ]:
        save("pcx", name + ".pcx", data, checked_pcx(data, name.startswith("mono")))


# --- QOI ---------------------------------------------------------------------------------
# ffmpeg writes and reads QOI (Pillow 9.4 does neither).

def ffmpeg(data, in_codec, out_args):
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "image2pipe", "-c:v", in_codec, "-i", "-"] +
                          out_args + ["-"], input=data, capture_output=True, check=True).stdout


def make_qoi():
    src = source_rgba()
    # Larger than the others, with noise, so that every op occurs.
    big = Image.new("RGBA", (61, 37))
    for y in range(37):
        for x in range(61):
            n = (x * 7919 + y * 104729) % 97
            if x < 20 and y < 10:
                c = (9, 200, 77, 255)                                      # runs
            elif y < 10:
                c = (250, 10, 10, 255) if (x + y) % 3 else (10, 10, 250, 255)  # index
            elif y < 20:
                c = (100 + x // 2, 50 + y, 200 - x // 3, 255)              # diff
            elif y < 29:
                c = (x * 4 + n % 3, y * 6 + n % 5, 255 - x * 3 - n % 7, 255)  # luma
            else:
                c = (x * 4 + n % 3, y * 6 + n % 13, 255 - x * 3 - n, 128 + n)  # rgb, rgba
            big.putpixel((x, y), c)
    for name, im in [("rgb", src.convert("RGB")), ("rgba", src), ("rgba-noise", big), ("rgb-noise", big.convert("RGB"))]:
        png = pillow_file(im, "PNG")
        data = ffmpeg(png, "png", ["-c:v", "qoi", "-f", "image2pipe"])
        ref = ffmpeg(data, "qoi", ["-f", "rawvideo", "-pix_fmt", "rgba"])
        if ref != im.convert("RGBA").tobytes():
            raise SystemExit("ffmpeg's QOI round trip is not lossless")
        save("qoi", name + ".qoi", data, ref)


# --- PSD ---------------------------------------------------------------------------------
# ImageMagick writes and reads PSD and PSB; its first image is the flattened composite.

def packbits(row):
    out, i = bytearray(), 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 2:
            out += bytes([257 - run, row[i]])
            i += run
            continue
        j = i
        while j < len(row) and j - i < 128 and not (j + 1 < len(row) and row[j + 1] == row[j]):
            j += 1
        out += bytes([j - i - 1]) + row[i:j]
        i = j
    return bytes(out)


def psd_file(mode, depth, planes, layers=b"", rle=True, palette=b""):
    # planes: one bytes object per channel, rows of equal length, top row first.
    row_bytes = len(planes[0]) // H
    out = b"8BPS" + struct.pack(">H6sHIIHH", 1, bytes(6), len(planes), H, W, depth, mode)
    out += struct.pack(">I", len(palette)) + palette + struct.pack(">I", 0)
    out += struct.pack(">I", len(layers)) + layers
    if not rle:
        return out + b"\0\0" + b"".join(planes)
    packed = [packbits(p[y * row_bytes:(y + 1) * row_bytes]) for p in planes for y in range(H)]
    return out + b"\0\1" + b"".join(struct.pack(">H", len(r)) for r in packed) + b"".join(packed)


def over_white(im):
    out = bytearray()
    for r, g, b, a in im.convert("RGBA").getdata():
        out += bytes([(v * a + 255 * (255 - a) + 127) // 255 for v in (r, g, b)] + [255])
    return bytes(out)


def press_rendering(data, alpha=None):
    from PIL import ImageCms
    inks = bytearray(subprocess.run(["convert-im6.q16", "psd:-[0]", "-alpha", "off", "-depth", "8", "cmyk:-"],
                                    input=data, capture_output=True, check=True).stdout)
    if alpha is not None:
        for i in range(len(inks)):
            inks[i] = (inks[i] * alpha[i // 4] + 127) // 255
    im = Image.frombytes("CMYK", (W, H), bytes(inks))
    press = "/usr/share/color/icc/ghostscript/default_cmyk.icc"
    return ImageCms.profileToProfile(im, press, ImageCms.createProfile("sRGB"), renderingIntent=0,
                                     outputMode="RGB").convert("RGBA").tobytes()


def magick_psd(im, options, fmt="psd"):
    return subprocess.run(["convert", "png:-"] + options + [fmt + ":-"], input=pillow_file(im, "PNG"),
                          capture_output=True, check=True).stdout


def make_psd():
    src = source_rgba()
    rgb = src.convert("RGB")
    for name, im, options in [
        ("rgb", rgb, []), ("rgb-raw", rgb, ["-compress", "None"]), ("rgba", src, []),
        ("rgb16", rgb, ["-depth", "16"]), ("rgba16-raw", src, ["-depth", "16", "-compress", "None"]),
        ("grey", rgb, ["-colorspace", "gray"]), ("grey-alpha", src.convert("LA"), []),
        ("grey16-raw", rgb, ["-colorspace", "gray", "-depth", "16", "-compress", "None"]),
        ("indexed", rgb.quantize(40), ["-type", "palette"]),
        ("cmyk", rgb, ["-colorspace", "cmyk"]), ("cmyk-alpha", src, ["-colorspace", "cmyk"]),
        ("cmyk16", rgb, ["-colorspace", "cmyk", "-depth", "16"]),
    ]:
        data = magick_psd(im, options)
        if name.startswith("cmyk"):
            # Through the press profile by LittleCMS, from the inks as stored (over paper by
            # the alpha, if any: ImageMagick stores the colours unmatted).
            ref = press_rendering(data, src.getchannel("A").tobytes() if "A" in im.getbands() else None)
        elif name == "indexed":
            # ImageMagick 6.9 cannot read back its own indexed files; Pillow can.
            ref = by_pillow(data)
        elif "A" in im.getbands():
            # ImageMagick stores the colours as they are (not matted against white as
            # Photoshop does; ImageMagick 6.9 unmattes them on reading into nonsense): the
            # source over white.
            ref = over_white(im.convert("RGBA") if im.mode != "LA" else im.convert("LA").convert("RGBA"))
        else:
            ref = by_magick(data, "psd")
        save("psd", name + ".psd", data, ref)
    save("psd", "rgba.psb", magick_psd(src, [], "psb"), over_white(src))
    # Photoshop's form: the composite matted against white, the first pixel transparent.
    # Shown as stored.
    alpha = list(src.getchannel("A").getdata())
    alpha[0] = 0
    colours = [bytes((v * a + 255 * (255 - a) + 127) // 255 for v, a in zip(c.getdata(), alpha))
               for c in src.convert("RGB").split()]
    layers = struct.pack(">Ih", 2, -1) + struct.pack(">I", 0)
    data = psd_file(3, 8, colours + [bytes(alpha)], layers=layers)
    matted = Image.merge("RGB", [Image.frombytes("L", (W, H), c) for c in colours])
    save("psd", "rgba-matted.psd", data, matted.convert("RGBA").tobytes())
    # An RGB file with its ICC profile (wider primaries): LittleCMS converts it.
    data = magick_psd(src.convert("RGB"), ["-profile", os.path.join(HERE, "wide.icc")])
    from PIL import ImageCms
    ref = ImageCms.profileToProfile(src.convert("RGB"), os.path.join(HERE, "wide.icc"), ImageCms.createProfile("sRGB"),
                                    renderingIntent=0)
    save("psd", "rgb-wide-icc.psd", data, ref.convert("RGBA").tobytes())

    # From the description: bitmap mode (1 is black), and a flattened file whose fourth
    # channel is a saved selection (no layers, so no transparency): opaque.
    bits = bytearray()
    for y in range(H):
        row = bytearray((W + 7) // 8)
        for x in range(W):
            if rgb.convert("L").getpixel((x, y)) < 128:
                row[x // 8] |= 0x80 >> (x % 8)
        bits += row
    for name, rle in [("bitmap-raw", False), ("bitmap", True)]:
        data = psd_file(0, 1, [bytes(bits)], rle=rle)
        save("psd", name + ".psd", data, by_magick(data, "psd"))
    r, g, b, a = (bytes(c.getdata()) for c in src.split())
    data = psd_file(3, 8, [r, g, b, a])
    save("psd", "rgb-selection-channel.psd", data, opaque(by_magick(data, "psd")))
    # The transparency of a 16-bit file given by the layer count of an Lr16 block after an
    # empty layer info and global mask (the block carries the count alone; ImageMagick wants
    # the layer records too, so the reference is the source as stored, opaque).
    wide = lambda ch: b"".join(struct.pack(">H", v * 257) for v in ch)
    lr16 = b"8BIMLr16" + struct.pack(">Ih", 2, -1)
    data = psd_file(3, 16, [wide(r), wide(g), wide(b), wide(a)], layers=struct.pack(">II", 0, 0) + lr16)
    save("psd", "rgba16-lr16-block.psd", data, over_white(src))


# ImageMagick itself, not whatever stands under "convert" on the PATH.
def by_im6(data, fmt, *options):
    return subprocess.run(["convert-im6.q16", fmt + ":-[0]", *options, "-depth", "8", "rgba:-"], input=data,
                          capture_output=True, check=True).stdout


# --- BMP ---------------------------------------------------------------------------------
def bmp_file(header_size, bits, compression, masks, pixel_rows):
    # pixel_rows: bottom row first, already packed, padded here to 4 bytes.
    data = b"".join(r + b"\0" * (-len(r) % 4) for r in pixel_rows)
    header = struct.pack("<IiiHHIIiiII", header_size, W, H, 1, bits, compression, len(data), 2835, 2835, 0, 0)
    header += b"".join(struct.pack("<I", m) for m in masks)
    header = header[:header_size]
    offset = 14 + len(header)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + header + data


def make_bmp():
    src = source_rgba()
    px = [[src.getpixel((x, y)) for x in range(W)] for y in reversed(range(H))]
    bgra = [b"".join(bytes([b, g, r, a]) for r, g, b, a in row) for row in px]
    # The 56-byte header with an alpha mask, and the 52-byte one without.
    data = bmp_file(56, 32, 3, [0xFF0000, 0xFF00, 0xFF, 0xFF000000], bgra)
    save("bmp", "v3-alpha-mask.bmp", data, by_im6(data, "bmp"))
    # No alpha mask: the fourth byte is padding, 0 as writers leave it.
    bgr0 = [b"".join(bytes([b, g, r, 0]) for r, g, b, a in row) for row in px]
    data = bmp_file(52, 32, 3, [0xFF0000, 0xFF00, 0xFF], bgr0)
    # ImageMagick reads the colours right but makes up an alpha for this header: opaque.
    save("bmp", "v2-rgb-masks.bmp", data, opaque(by_im6(data, "bmp")))
    # BI_RGB: the masks in the header do not count, the fourth byte is padding.
    data = bmp_file(56, 32, 0, [0xFF0000, 0xFF00, 0xFF, 0xFF000000], bgra)
    save("bmp", "v3-rgb-masks-unused.bmp", data, by_im6(data, "bmp"))
    rgb565 = [b"".join(struct.pack("<H", (r >> 3) << 11 | (g >> 2) << 5 | b >> 3) for r, g, b, a in row) for row in px]
    data = bmp_file(56, 16, 3, [0xF800, 0x07E0, 0x001F, 0], rgb565)
    save("bmp", "v3-rgb565.bmp", data, by_im6(data, "bmp"))


# --- PNM ---------------------------------------------------------------------------------
def by_netpbm(data):
    eight = subprocess.run(["pamdepth", "255"], input=data, capture_output=True, check=True).stdout
    png = subprocess.run(["pnmtopng"], input=eight, capture_output=True, check=True).stdout
    return by_pillow(png)


def make_pnm():
    src = source_rgba().convert("RGB")
    rgb = src.tobytes()
    grey = src.convert("L").tobytes()
    # Comments wherever netpbm allows white space: right after the magic number, between
    # the numbers, and as the end of the maximum value itself.
    data = b"P6#made by hand\n%d#width\n #height next\n%d\n# the maximum\n255#ends the header\n" % (W, H) + rgb
    save("pnm", "p6-comments.ppm", data, by_netpbm(data))
    wide = b"".join(struct.pack(">H", v * 1000 // 255) for v in grey)
    data = b"P5\n#16 bits\n%d %d\n1000\n" % (W, H) + wide
    save("pnm", "p5-maxval-1000-comment.pgm", data, by_netpbm(data))
    text = " ".join(str(v) for v in grey[: W * H // 2]) + "\n# a comment among the values\n" + \
        " ".join(str(v) for v in grey[W * H // 2:]) + "\n"
    data = b"P2 #plain\n%d %d #sides\n255\n" % (W, H) + text.encode()
    save("pnm", "p2-comments.pgm", data, by_netpbm(data))
    bits = " ".join("1" if (x + y) % 3 == 0 else "0" for y in range(H) for x in range(W))
    data = b"P1#bilevel\n%d#w\n%d\n" % (W, H) + bits.encode() + b"\n"
    save("pnm", "p1-comments.pbm", data, by_netpbm(data))


# --- GIF ---------------------------------------------------------------------------------
def lzw_pack(codes, min_size):
    # Code widths as a decoder grows them: one more bit when the next entry needs it, up to 12.
    clear = 1 << min_size
    nxt, size, previous = clear + 2, min_size + 1, None
    bits = count = 0
    out = bytearray()
    for c in codes:
        bits |= c << count
        count += size
        while count >= 8:
            out.append(bits & 255)
            bits >>= 8
            count -= 8
        if c == clear:
            nxt, size, previous = clear + 2, min_size + 1, None
            continue
        if c == clear + 1:
            break
        if previous is not None and nxt < 4096:
            nxt += 1
            if nxt == 1 << size and size < 12:
                size += 1
        previous = c
    if count:
        out.append(bits & 255)
    return bytes(out)


def gif_file(width, codes, min_size=2):
    data = lzw_pack(codes, min_size)
    f = b"GIF89a" + struct.pack("<HHBBB", width, 1, 0x81, 0, 0) + bytes([0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255])
    f += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, 1, 0) + bytes([min_size])
    for i in range(0, len(data), 255):
        f += bytes([len(data[i:i + 255])]) + data[i:i + 255]
    return f + b"\x00\x3b"


def make_gif():
    # A table filled to 4096 entries and no clear code after it: the codes go on at 12 bits
    # against the full table, which ImageMagick, giflib and ffmpeg all read.
    n = 4096 - 6 + 50
    data = gif_file(n, [4] + [(i * 7) % 4 for i in range(n)] + [5])
    save("gif", "full-table-no-clear.gif", data, by_im6(data, "gif"))
    # Codes that are not in the table: ImageMagick and giflib refuse the first, ffmpeg both.
    # No reference decode: these are refused.
    for name, width, codes in [("code-not-in-table-after-clear", 3, [4, 6, 1, 5]),
                               ("code-beyond-next-entry", 4, [4, 1, 2, 3, 15, 5])]:
        with open(os.path.join(HERE, "gif", name + ".gif"), "wb") as f:
            f.write(gif_file(width, codes))


# --- TIFF --------------------------------------------------------------------------------
def grey_alpha_tiff(planes, bits, extra, grey, alpha, big_endian=False, orientation=1):
    e = ">" if big_endian else "<"
    n = W * H
    fmt = "B" if bits == 8 else "H"
    pack = lambda values: struct.pack(e + fmt * len(values), *values)
    data = pack(grey) + pack(alpha) if planes == 2 else pack([v for p in zip(grey, alpha) for v in p])
    plane = len(data) // 2
    ifd_at = 8 + len(data) + (len(data) & 1)
    entries = [(256, 3, 1, W), (257, 3, 1, H), (258, 3, 2, None), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, planes, None), (277, 3, 1, 2), (278, 3, 1, H), (279, 4, planes, None),
               (274, 3, 1, orientation), (284, 3, 1, planes), (338, 3, 1, extra)]
    out_of_line = ifd_at + 2 + 12 * len(entries) + 4
    table, extra_bytes = b"", b""
    for tag, typ, count, value in entries:
        if tag == 258:
            field = struct.pack(e + "HH", bits, bits)
        elif value is None:
            values = ([8, 8 + plane] if tag == 273 else [plane, plane]) if planes == 2 else \
                ([8] if tag == 273 else [len(data)])
            if len(values) == 1:
                field = struct.pack(e + "I", values[0])
            else:
                field = struct.pack(e + "I", out_of_line + len(extra_bytes))
                extra_bytes += struct.pack(e + "II", *values)
        else:
            field = struct.pack(e + "HH", value, 0)
        table += struct.pack(e + "HHI", tag, typ, count) + field
    head = (b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", ifd_at)
    return head + data + b"\0" * (len(data) & 1) + struct.pack(e + "H", len(entries)) + table + \
        struct.pack(e + "I", 0) + extra_bytes


def make_tiff():
    src = source_rgba()
    grey = list(src.convert("L").getdata())
    alpha = list(src.getchannel("A").getdata())
    alpha[0] = 0
    # ImageMagick reads the interleaved form right and the planar one wrong; the reference
    # of each planar file is its decode of the same samples interleaved.
    for name, bits, extra, big in [("grey-alpha8", 8, 2, False), ("grey-alpha16-mm", 16, 2, True),
                                   ("grey-premultiplied8", 8, 1, False)]:
        g = [v * 257 for v in grey] if bits == 16 else grey
        a = [v * 257 for v in alpha] if bits == 16 else alpha
        if extra == 1:
            g = [v * w // (65535 if bits == 16 else 255) for v, w in zip(g, a)]
        reference = by_im6(grey_alpha_tiff(1, bits, extra, g, a, big), "tiff")
        save("tiff", name + "-contig.tif", grey_alpha_tiff(1, bits, extra, g, a, big), reference)
        save("tiff", name + "-planar.tif", grey_alpha_tiff(2, bits, extra, g, a, big), reference)
    # Stored turned left: orientation 6 turns it right.
    turned = grey_alpha_tiff(1, 8, 2, grey, alpha, orientation=6)
    save("tiff", "grey-alpha8-orientation6-planar.tif", grey_alpha_tiff(2, 8, 2, grey, alpha, orientation=6),
         by_im6(turned, "tiff", "-auto-orient"))


def make_small_faults():
    src = source_rgba()
    px = [[src.getpixel((x, y)) for x in range(W)] for y in reversed(range(H))]
    # 5-5-5 without masks (BI_RGB), the 16-bit default.
    rgb555 = [b"".join(struct.pack("<H", (r >> 3) << 10 | (g >> 3) << 5 | b >> 3) for r, g, b, a in row) for row in px]
    data = bmp_file(40, 16, 0, [], rgb555)
    save("bmp", "v1-rgb555.bmp", data, by_im6(data, "bmp"))
    # Plain PBM with its pixels run together, as the format allows.
    bits = "".join("1" if (x + y) % 3 == 0 else "0" for y in range(H) for x in range(W))
    data = b"P1\n%d %d\n" % (W, H) + bits[:40].encode() + b"\n" + bits[40:].encode() + b"\n"
    save("pnm", "p1-packed.pbm", data, by_netpbm(data))
    # An LZW minimum code size of 12: nothing can be decoded from it. Refused, no reference.
    data = bytearray(gif_file(3, [4, 1, 2, 3, 5]))
    data[data.index(b"\x2c") + 10] = 12
    with open(os.path.join(HERE, "gif", "min-code-size-12.gif"), "wb") as f:
        f.write(bytes(data))
    # A lossless WebP with an EXIF orientation of 1 (a SHORT, big-endian as Pillow writes it): the tests set
    # the other seven values in place.
    exif = Image.Exif()
    exif[0x0112] = 1
    data = pillow_file(src.convert("RGB"), "WEBP", lossless=True, exif=exif.tobytes())
    os.makedirs(os.path.join(HERE, "webp"), exist_ok=True)
    save("webp", "exif-orientation.webp", data, by_pillow(data))


def make_icc():
    # An RGB profile of tables alone (no matrix), as the XYB profile of modern JPEG encoders
    # is: wide.icc sampled into a table by LittleCMS's own linkicc, and the pictures that
    # carry it, each against LittleCMS's conversion (Pillow's ImageCms) of its decoded pixels.
    from PIL import ImageCms
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        lut = os.path.join(work, "lut.icc")
        subprocess.run(["linkicc", "-x", "-n", "9", "-o", lut, os.path.join(HERE, "wide.icc"), "*Lab"],
                       check=True, capture_output=True)
        with open(lut, "rb") as f:
            profile = f.read()
    srgb = ImageCms.createProfile("sRGB")
    src = source_rgba().convert("RGB")
    for name, fmt, options in [("lut-profile-jpeg.jpg", "JPEG", {"quality": 95}), ("lut-profile.png", "PNG", {})]:
        data = pillow_file(src, fmt, icc_profile=profile, **options)
        decoded = Image.open(io.BytesIO(data)).convert("RGB")
        ref = ImageCms.profileToProfile(decoded, ImageCms.ImageCmsProfile(io.BytesIO(profile)), srgb, renderingIntent=0)
        save("icc", name, data, ref.convert("RGBA").tobytes())
    # Grey with a grey profile (Gray.icc of icc-profiles-free, zlib licence), to sRGB.
    grey18 = "/usr/share/color/icc/Gray.icc"  # icc-profiles-free
    with open(grey18, "rb") as f:
        profile = f.read()
    grey = src.convert("L")
    data = pillow_file(grey, "PNG", icc_profile=profile)
    ref = ImageCms.profileToProfile(grey, grey18, srgb, renderingIntent=0, outputMode="RGB")
    save("icc", "grey-profile.png", data, ref.convert("RGBA").tobytes())


PRESS = "/usr/share/color/icc/ghostscript/default_cmyk.icc"  # libgs-common's, as the program's


def im6_tiff(src_png, *options):
    return subprocess.run(["convert-im6.q16", "png:-", *options, "tiff:-"], input=src_png,
                          capture_output=True, check=True).stdout


SRGB = "/usr/share/color/icc/colord/sRGB.icc"


def by_im6_through_lcms(data, *profiles):
    # ImageMagick converts colours with LittleCMS: the first profile is assigned (when the
    # file has none), the last converts to sRGB, perceptually.
    args = ["-intent", "Perceptual"]
    for p in list(profiles) + [SRGB]:
        args += ["-profile", p]
    return opaque(by_im6(data, "tiff", *args))


def by_lcms_from_cmyk(data):
    # ImageMagick's own profile path differs by several levels from LittleCMS's built-in
    # sRGB; the inks as ImageMagick reads them (8 bits), through LittleCMS by Pillow.
    from PIL import ImageCms
    inks = subprocess.run(["convert-im6.q16", "tiff:-[0]", "-depth", "8", "cmyk:-"], input=data,
                          capture_output=True, check=True).stdout
    im = Image.frombytes("CMYK", (W, H), inks)
    rgb = ImageCms.profileToProfile(im, PRESS, ImageCms.createProfile("sRGB"), renderingIntent=0,
                                    outputMode="RGB")
    return rgb.convert("RGBA").tobytes()


def tiff_file(entries, pixels):
    # A little-endian TIFF of one directory: entries as (tag, type, values), in tag order;
    # the pixels (one strip) follow the header, tag values that do not fit after the
    # directory. StripOffsets (273) is filled in.
    sizes = {1: 1, 3: 2, 4: 4, 8: 2, 9: 4}
    codes = {1: "B", 3: "H", 4: "I", 8: "h", 9: "i"}
    data_at = 8
    ifd_at = data_at + len(pixels) + (len(pixels) & 1)
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    table, extra = b"", b""
    for tag, typ, values in entries:
        if tag == 273:
            values = [data_at]
        raw = struct.pack("<" + codes[typ] * len(values), *values)
        if len(raw) <= 4:
            field = raw + b"\0" * (4 - len(raw))
        else:
            field = struct.pack("<I", extra_at + len(extra))
            extra += raw + b"\0" * (len(raw) & 1)
        table += struct.pack("<HHI", tag, typ, len(values)) + field
    return b"II*\0" + struct.pack("<I", ifd_at) + pixels + b"\0" * (len(pixels) & 1) + \
        struct.pack("<H", len(entries)) + table + struct.pack("<I", 0) + extra


def make_tiff_by_hand():
    src = source_rgba().convert("RGB")
    rgb = src.tobytes()
    # Every number in types a reader must also take: LONG for what is mostly SHORT, SHORT
    # for what is mostly LONG, signed forms, BYTE.
    data = tiff_file([(256, 4, [W]), (257, 8, [H]), (258, 4, [8, 8, 8]), (259, 9, [1]), (262, 1, [2]),
                      (273, 3, [0]), (277, 4, [3]), (278, 4, [H]), (279, 3, [len(rgb)]), (284, 4, [1])], rgb)
    save("tiff", "unusual-tag-types.tif", data, src.convert("RGBA").tobytes())
    # YCbCr subsampled 2 x 2, uncompressed: for libtiff's RGBA interface, whose own tool
    # (tiff2rgba) is the reference.
    px = list(src.getdata())
    def at(x, y):
        return px[min(y, H - 1) * W + min(x, W - 1)]
    units = bytearray()
    for by in range(0, H, 2):
        for bx in range(0, W, 2):
            block = [at(bx + dx, by + dy) for dy in (0, 1) for dx in (0, 1)]
            ys = [round(0.299 * r + 0.587 * g + 0.114 * b) for r, g, b in block]
            r, g, b = (sum(c[k] for c in block) / 4 for k in range(3))
            cb = round(128 - 0.168736 * r - 0.331264 * g + 0.5 * b)
            cr = round(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)
            units += bytes(min(255, max(0, v)) for v in ys + [cb, cr])
    data = tiff_file([(256, 3, [W]), (257, 3, [H]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [6]),
                      (273, 4, [0]), (277, 3, [3]), (278, 3, [8]), (279, 4, [len(units)]), (284, 3, [1]),
                      (530, 3, [2, 2])], bytes(units))
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        path, out = os.path.join(work, "in.tif"), os.path.join(work, "out.tif")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["tiff2rgba", path, out], check=True, capture_output=True)
        with open(out, "rb") as f:
            ref = opaque(by_pillow(f.read()))
    save("tiff", "ycbcr-subsampled.tif", data, ref)
    # CIE L*a*b* (a* and b* signed): ImageMagick writes it, LittleCMS (Pillow) renders it.
    from PIL import ImageCms
    data = im6_tiff(pillow_file(src, "PNG"), "-colorspace", "Lab", "-depth", "8")
    lab = Image.open(io.BytesIO(data))
    ref = ImageCms.profileToProfile(lab, ImageCms.createProfile("LAB"), ImageCms.createProfile("sRGB"),
                                    renderingIntent=0, outputMode="RGB")
    save("tiff", "lab8.tif", data, ref.convert("RGBA").tobytes())


def make_tiff_families():
    src = source_rgba()
    rgb_png = pillow_file(src.convert("RGB"), "PNG")
    rgba_png = pillow_file(src, "PNG")
    grey_png = pillow_file(src.convert("L"), "PNG")
    cases = [
        # Bit depths Qt's reader refuses or misreads; ImageMagick reads them back.
        ("rgb2", rgb_png, ["-depth", "2", "-type", "TrueColor"]),
        ("rgb4", rgb_png, ["-depth", "4", "-type", "TrueColor"]),
        ("rgb10", rgb_png, ["-depth", "10"]),
        ("rgb12", rgb_png, ["-depth", "12"]),
        ("rgb14", rgb_png, ["-depth", "14"]),
        ("rgb24", rgb_png, ["-depth", "24"]),
        ("rgb32", rgb_png, ["-depth", "32"]),
        ("rgb-float32", rgb_png, ["-depth", "32", "-define", "quantum:format=floating-point"]),
        ("grey-float32", grey_png, ["-depth", "32", "-define", "quantum:format=floating-point"]),
        ("grey12", grey_png, ["-depth", "12"]),
        ("rgb16-planar", rgb_png, ["-depth", "16", "-interlace", "plane"]),
        ("rgb16-planar-tiled", rgb_png, ["-depth", "16", "-interlace", "plane", "-define", "tiff:tile-geometry=16x16"]),
        ("rgba16", rgba_png, ["-depth", "16"]),
        ("rgba16-tiled", rgba_png, ["-depth", "16", "-define", "tiff:tile-geometry=16x16"]),
        ("rgb8-tiled16", rgb_png, ["-depth", "8", "-define", "tiff:tile-geometry=16x16"]),
        ("grey-min-is-white", grey_png, ["-depth", "8", "-define", "tiff:photometric=min-is-white"]),
        ("palette4", rgb_png, ["-colors", "12", "-depth", "4", "-type", "Palette"]),
        ("ycbcr-jpeg", rgb_png, ["-compress", "jpeg", "-quality", "100"]),
    ]
    for name, png, options in cases:
        data = im6_tiff(png, *options)
        # ImageMagick 6.9 misreads its own 24-bit files: the source is the reference there
        # (8-bit values survive 24 bits exactly).
        reference = by_im6(data, "tiff") if name != "rgb24" else src.convert("RGBA").tobytes()
        if "rgba" not in name:
            reference = opaque(reference)
        else:
            # Over white, as the program shows it.
            px = bytearray(reference)
            for i in range(0, len(px), 4):
                a = px[i + 3]
                for c in range(3):
                    px[i + c] = (px[i + c] * a + 255 * (255 - a) + 127) // 255
                px[i + 3] = 255
            reference = bytes(px)
        save("tiff", name + ".tif", data, reference)
    # A thermal camera's 16-bit grey, naming its maker: a TIFF, not a camera raw file.
    data = im6_tiff(grey_png, "-depth", "16")
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "t.tif")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["tiffset", "-s", "271", "FLIR Systems", path], check=True)
        subprocess.run(["tiffset", "-s", "272", "A655sc", path], check=True)
        with open(path, "rb") as f:
            data = f.read()
    save("tiff", "grey16-camera-make.tif", data, opaque(by_im6(data, "tiff")))
    # CMYK, 16 bits and JPEG-compressed, without a profile: LittleCMS through the press profile.
    for name, options in [("cmyk16", ["-depth", "16"]), ("cmyk8-jpeg", ["-depth", "8", "-compress", "jpeg", "-quality", "100"])]:
        data = im6_tiff(rgb_png, "-colorspace", "CMYK", *options)
        save("tiff", name + ".tif", data, by_lcms_from_cmyk(data))
    # An embedded RGB profile (wider primaries): LittleCMS converts it.
    data = im6_tiff(rgb_png, "-depth", "8", "-profile", os.path.join(HERE, "wide.icc"))
    save("tiff", "rgb8-wide-icc.tif", data, by_im6_through_lcms(data))


def make_half_float():
    # 16-bit floating point (half precision), Deflate with the floating-point predictor, as
    # ImageMagick writes it; ImageMagick reads it back.
    src = source_rgba()
    for name, png in [("rgb-half", pillow_file(src.convert("RGB"), "PNG")),
                      ("grey-half", pillow_file(src.convert("L"), "PNG"))]:
        data = im6_tiff(png, "-depth", "16", "-define", "quantum:format=floating-point", "-compress", "zip")
        save("tiff", name + ".tif", data, opaque(by_im6(data, "tiff")))
    # Values no picture tool writes on purpose: beyond 0..1 (clamped, as for 32 bits),
    # infinities, NaN (black), the smallest subnormal, by hand.
    values = [0.0, 2.0 ** -24, 0.25, 0.5, 1.0, 1.5, -0.5, float("inf"), float("-inf"), float("nan"),
              65504.0, 1 - 2.0 ** -11, 100 / 255, 200 / 255]
    pixels = struct.pack("<%de" % len(values), *values)
    data = tiff_file([(256, 3, [len(values)]), (257, 3, [1]), (258, 3, [16]), (259, 3, [1]), (262, 3, [1]),
                      (273, 4, [0]), (277, 3, [1]), (278, 3, [1]), (279, 4, [len(pixels)]), (339, 3, [3])],
                     pixels)
    grey = [0 if not v > 0 else 255 if v >= 1 else round(v * 255) for v in values]
    save("tiff", "grey-half-extremes.tif", data, bytes(b for g in grey for b in (g, g, g, 255)))


def make_cmyk_with_profile():
    # CMYK that embeds a printer profile of its own (made by make_cmyk_profile.c with
    # LittleCMS), as a TIFF and as a JPEG from ImageMagick; the references are LittleCMS's
    # own tools applying the embedded profile perceptually (tificc; jpgicc at quality 100).
    import tempfile
    src_png = pillow_file(source_rgba().convert("RGB"), "PNG")
    with tempfile.TemporaryDirectory() as work:
        maker, icc = os.path.join(work, "make_cmyk_profile"), os.path.join(work, "cmyk.icc")
        subprocess.run(["cc", os.path.join(HERE, "make_cmyk_profile.c"), "-llcms2", "-lm", "-o", maker], check=True)
        subprocess.run([maker, icc], check=True)
        for name, fmt, tool, options in [("cmyk8-profile.tif", "tiff", "tificc", []),
                                         ("cmyk8-profile.jpg", "jpeg", "jpgicc", ["-q100"])]:
            data = subprocess.run(["convert-im6.q16", "png:-", "-colorspace", "CMYK", "-depth", "8", "-profile", icc,
                                   "-quality", "100", fmt + ":-"], input=src_png, capture_output=True,
                                  check=True).stdout
            path, out = os.path.join(work, name), os.path.join(work, "out-" + name)
            with open(path, "wb") as f:
                f.write(data)
            subprocess.run([tool, "-t0", *options, path, out], check=True, capture_output=True)
            with open(out, "rb") as f:
                folder = "tiff" if fmt == "tiff" else "icc"
                save(folder, name, data, opaque(by_pillow(f.read())))


if __name__ == "__main__":
    for part in sys.argv[1:] or ["tga", "pcx", "qoi", "psd", "bmp", "pnm", "gif", "tiff", "tiff_families",
                                     "small_faults", "icc", "tiff_by_hand", "half_float", "cmyk_with_profile"]:
        globals()["make_" + part]()
