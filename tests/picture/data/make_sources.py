# Writes the sources of the fixtures made by make-fixtures.sh into the current folder.
import struct, zlib, sys
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
def px(x, y): return (20 + x*33, 10 + y*57, 240 - x*17 - y*29)
def alpha(x, y): return (x*37 + y*71) % 256
def premultiplied(x, y):
    a = alpha(x, y)
    return tuple((c * a + 127) // 255 for c in px(x, y))
def png(path, w, h, rgba=False, icc=None, exif=None, colour=px):
    raw = b''
    for y in range(h):
        raw += b'\0'
        for x in range(w):
            p = colour(x % 7, y % 5)
            raw += bytes(p + ((alpha(x % 7, y % 5),) if rgba else ()))
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6 if rgba else 2, 0, 0, 0))
    if icc: out += chunk(b'iCCP', b'wide\0\0' + zlib.compress(icc))
    if exif: out += chunk(b'eXIf', exif)
    out += chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
    open(path, 'wb').write(out)
def s15(v): return struct.pack('>i', round(v * 65536))
def xyz(x, y, z): return b'XYZ \0\0\0\0' + s15(x) + s15(y) + s15(z)
def icc():
    # A matrix/TRC display profile with Adobe RGB (1998)-like primaries, gamma 2.2.
    desc_text = b'wide gamut test\0'
    tags = [(b'desc', b'desc\0\0\0\0' + struct.pack('>I', len(desc_text)) + desc_text + b'\0' * 12 + b'\0' * 67),
            (b'wtpt', xyz(0.9642, 1.0, 0.8249)),
            (b'rXYZ', xyz(0.6097, 0.3111, 0.0195)),
            (b'gXYZ', xyz(0.2053, 0.6257, 0.0609)),
            (b'bXYZ', xyz(0.1492, 0.0632, 0.7446)),
            (b'rTRC', b'curv\0\0\0\0' + struct.pack('>IH', 1, 563) + b'\0\0'),
            (b'cprt', b'text\0\0\0\0' + b'no copyright\0\0\0\0')]
    tags.insert(6, (b'gTRC', tags[5][1])); tags.insert(7, (b'bTRC', tags[5][1]))
    table = struct.pack('>I', len(tags)); body = b''; off = 128 + 4 + 12 * len(tags)
    for sig, data in tags:
        while len(data) % 4: data += b'\0'
        table += sig + struct.pack('>II', off + len(body), len(data)); body += data
    size = 128 + len(table) + len(body)
    hdr = struct.pack('>I', size) + b'\0\0\0\0' + struct.pack('>I', 0x02100000) + b'mntrRGB XYZ ' + b'\0' * 12 + b'acsp' + b'\0' * 28 + s15(0.9642) + s15(1.0) + s15(0.8249) + b'\0' * 48
    assert len(hdr) == 128
    return hdr + table + body
def exif(orientation):
    return b'MM\0\x2a' + struct.pack('>I', 8) + struct.pack('>H', 1) + struct.pack('>HHIHH', 0x0112, 3, 1, orientation, 0) + b'\0\0\0\0'
png('rgb.png', 7, 5)
png('rgba.png', 7, 5, rgba=True)
png('premultiplied.png', 7, 5, rgba=True, colour=premultiplied)
# The second frame of an animation: anything but the first.
png('second-frame.png', 7, 5, colour=lambda x, y: (235 - x * 33, 200, 30))
open('wide.icc', 'wb').write(icc())
png('icc.png', 7, 5, icc=icc())
png('exif6.png', 7, 5, exif=exif(6))
open('exif6.tif', 'wb').write(exif(6))
