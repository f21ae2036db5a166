#!/usr/bin/env python3
"""Draws Picarello's pictures: gfx/preview (the 160 x 120 placeholder shown before a source
is loaded), gfx/logo (the window's header) and the desktop icon in gfx/icon/ (scalable.svg
and <size>.png, the logo's mark on a tile). Standard library only; the output is the same on
every run, so the committed files can be remade and compared.

    python3 gfx/make-artwork.py [output folder, default: the folder of this script]
"""
import math
import os
import struct
import sys
import zlib

SS = 4  # supersampling per axis


class Canvas:
    """Drawing coordinates are in units of `unit` pixels. A transparent canvas keeps its
    colours premultiplied beside a coverage plane and is written with an alpha channel."""

    def __init__(self, width, height, color, unit=1, transparent=False):
        self.w, self.h = width * SS, height * SS
        self.width, self.height = width, height
        self.scale = SS * unit
        self.px = [list(color) * self.w for _ in range(self.h)]
        self.cover = [[0.0] * self.w for _ in range(self.h)] if transparent else None

    def _blend(self, x, y, color, alpha=1.0):
        row = self.px[y]
        i = x * 3
        for c in range(3):
            row[i + c] += (color[c] - row[i + c]) * alpha
        if self.cover is not None:
            self.cover[y][x] += (1.0 - self.cover[y][x]) * alpha

    def gradient(self, top, bottom, horizontal=False):
        for y in range(self.h):
            for x in range(self.w):
                t = (x / (self.w - 1)) if horizontal else (y / (self.h - 1))
                col = [top[c] + (bottom[c] - top[c]) * t for c in range(3)]
                self.px[y][x * 3:x * 3 + 3] = col

    def polygon(self, points, color, alpha=1.0, shade=None):
        """shade, when given, maps a point in drawing units to the colour there."""
        pts = [(px * self.scale, py * self.scale) for px, py in points]
        ys = [p[1] for p in pts]
        for y in range(max(0, int(min(ys))), min(self.h, int(math.ceil(max(ys))) + 1)):
            sy = y + 0.5
            xs = []
            for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]):
                if (y0 <= sy < y1) or (y1 <= sy < y0):
                    xs.append(x0 + (sy - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for a, b in zip(xs[0::2], xs[1::2]):
                for x in range(max(0, int(round(a))), min(self.w, int(round(b)))):
                    if shade is not None:
                        color = shade((x + 0.5) / self.scale, sy / self.scale)
                    self._blend(x, y, color, alpha)

    def circle(self, cx, cy, r, color, alpha=1.0):
        cx, cy, r = cx * self.scale, cy * self.scale, r * self.scale
        for y in range(max(0, int(cy - r)), min(self.h, int(cy + r) + 2)):
            for x in range(max(0, int(cx - r)), min(self.w, int(cx + r) + 2)):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    self._blend(x, y, color, alpha)

    def rounded_rect(self, x0, y0, x1, y1, r, color, alpha=1.0, shade=None):
        pts = []
        for cx, cy, a0 in ((x1 - r, y0 + r, -90), (x1 - r, y1 - r, 0), (x0 + r, y1 - r, 90),
                           (x0 + r, y0 + r, 180)):
            for k in range(9):
                a = math.radians(a0 + k * 90 / 8)
                pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
        self.polygon(pts, color, alpha, shade)

    def stroke(self, points, thickness, color):
        """A polyline of round-capped segments; overlapping parts are painted once."""
        k = self.scale
        half = thickness * k / 2
        segs = [((ax * k, ay * k), (bx * k, by * k))
                for (ax, ay), (bx, by) in zip(points, points[1:])]
        xs = [p[0] * k for p in points]
        ys = [p[1] * k for p in points]
        for y in range(max(0, int(min(ys) - half)), min(self.h, int(max(ys) + half) + 2)):
            for x in range(max(0, int(min(xs) - half)), min(self.w, int(max(xs) + half) + 2)):
                px, py = x + 0.5, y + 0.5
                for (ax, ay), (bx, by) in segs:
                    dx, dy = bx - ax, by - ay
                    ll = dx * dx + dy * dy
                    t = 0.0
                    if ll != 0:
                        t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / ll))
                    if (px - ax - t * dx) ** 2 + (py - ay - t * dy) ** 2 <= half * half:
                        self._blend(x, y, color)
                        break

    def png(self):
        rows = []
        n = SS * SS
        for y in range(self.height):
            row = bytearray([0])
            for x in range(self.width):
                if self.cover is not None:
                    row.extend(self._straight_pixel(x, y))
                    continue
                for c in range(3):
                    s = 0.0
                    for sy in range(SS):
                        line = self.px[y * SS + sy]
                        for sx in range(SS):
                            s += line[(x * SS + sx) * 3 + c]
                    row.append(max(0, min(255, int(round(s / n)))))
            rows.append(bytes(row))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        color_type = 2 if self.cover is None else 6
        ihdr = struct.pack(">IIBBBBB", self.width, self.height, 8, color_type, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


    def _straight_pixel(self, x, y):
        """R, G, B, A of one pixel of a transparent canvas, colours no longer premultiplied."""
        sums = [0.0, 0.0, 0.0]
        cover = 0.0
        for sy in range(SS):
            line = self.px[y * SS + sy]
            cover_line = self.cover[y * SS + sy]
            for sx in range(SS):
                i = x * SS + sx
                cover += cover_line[i]
                for c in range(3):
                    sums[c] += line[i * 3 + c]
        if cover <= 0:
            return [0, 0, 0, 0]
        out = [max(0, min(255, int(round(sums[c] / cover)))) for c in range(3)]
        return out + [max(0, min(255, int(round(cover * 255 / (SS * SS)))))]


class SvgCanvas:
    """The same drawing calls as Canvas for the shapes the icon uses, written as SVG."""

    def __init__(self, size):
        self.size = size
        self.defs = []
        self.body = []

    @staticmethod
    def _n(v):
        text = "%.3f" % v
        return text.rstrip("0").rstrip(".") if "." in text else text

    @staticmethod
    def _rgb(color):
        return "#%02x%02x%02x" % tuple(int(c) for c in color)

    def polygon(self, points, color, alpha=1.0):
        pts = " ".join("%s,%s" % (self._n(x), self._n(y)) for x, y in points)
        self.body.append('<polygon points="%s" fill="%s"/>' % (pts, self._rgb(color)))

    def circle(self, cx, cy, r, color, alpha=1.0):
        self.body.append('<circle cx="%s" cy="%s" r="%s" fill="%s"/>' %
                         (self._n(cx), self._n(cy), self._n(r), self._rgb(color)))

    def rounded_rect(self, x0, y0, x1, y1, r, color, alpha=1.0, gradient=None):
        fill = self._rgb(color)
        if gradient is not None:
            (gx0, gy0, c0), (gx1, gy1, c1) = gradient
            name = "g%d" % len(self.defs)
            self.defs.append(
                '<linearGradient id="%s" gradientUnits="userSpaceOnUse" x1="%s" y1="%s" '
                'x2="%s" y2="%s"><stop offset="0" stop-color="%s"/>'
                '<stop offset="1" stop-color="%s"/></linearGradient>' %
                (name, self._n(gx0), self._n(gy0), self._n(gx1), self._n(gy1),
                 self._rgb(c0), self._rgb(c1)))
            fill = "url(#%s)" % name
        self.body.append('<rect x="%s" y="%s" width="%s" height="%s" rx="%s" fill="%s"/>' %
                         (self._n(x0), self._n(y0), self._n(x1 - x0), self._n(y1 - y0),
                          self._n(r), fill))

    def svg(self):
        lines = ['<?xml version="1.0" encoding="UTF-8"?>',
                 '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
                 'viewBox="0 0 %d %d">' % (self.size, self.size, self.size, self.size)]
        if self.defs:
            lines.append("<defs>" + "".join(self.defs) + "</defs>")
        lines.extend(self.body)
        lines.append("</svg>")
        return ("\n".join(lines) + "\n").encode("ascii")


def arc(cx, cy, rx, ry, a0, a1, steps=24):
    """Points of an ellipse arc, angles in degrees, 0 at the right, clockwise on screen."""
    angles = [math.radians(a0 + (a1 - a0) * k / steps) for k in range(steps + 1)]
    return [(cx + rx * math.cos(a), cy + ry * math.sin(a)) for a in angles]


def letter_strokes(ch, x, base, xh, cap):
    """Strokes of one letter of our geometric lower-case alphabet; returns (strokes, advance)."""
    r = xh / 2
    cy = base - r
    if ch == "P":
        w = cap * 0.52
        q = cap * 0.26
        bowl = ([(x, base - cap)] + arc(x + w - q, base - cap * 0.74, q, q, -90, 90) +
                [(x, base - cap * 0.48)])
        return [[(x, base), (x, base - cap)], bowl], w + cap * 0.16
    if ch == "i":
        dot = (x, base - xh - cap * 0.2)
        return [[(x, base), (x, base - xh)], [dot, dot]], cap * 0.2
    if ch == "c":
        return [arc(x + r, cy, r, r, 40, 320)], 2 * r + cap * 0.12
    if ch == "a":
        stem = [(x + 2 * r, base - xh), (x + 2 * r, base)]
        return [arc(x + r, cy, r, r, 0, 360, 32), stem], 2 * r + cap * 0.16
    if ch == "r":
        shoulder = arc(x + r * 0.9, cy, r * 0.9, r, 180, 300, 10)
        return [[(x, base), (x, base - xh)], shoulder], r * 1.5 + cap * 0.04
    if ch == "e":
        # The bar, then round over the top and the left, open at the lower right.
        ring = arc(x + r, cy, r, r, 0, -320, 28)[1:]
        return [[(x, cy), (x + 2 * r, cy)] + ring], 2 * r + cap * 0.12
    if ch == "l":
        return [[(x, base), (x, base - cap)]], cap * 0.2
    if ch == "o":
        return [arc(x + r, cy, r, r, 0, 360, 32)], 2 * r + cap * 0.12
    raise ValueError(ch)


def draw_text(canvas, text, x, base, cap, thickness, color, shadow=None):
    xh = cap * 0.62
    cursor = x
    placed = []
    for ch in text:
        strokes, advance = letter_strokes(ch, cursor, base, xh, cap)
        placed.append(strokes)
        cursor += advance
    if shadow:
        for strokes in placed:
            for s in strokes:
                canvas.stroke([(px + 1.2, py + 1.2) for px, py in s], thickness, shadow)
    for strokes in placed:
        for s in strokes:
            canvas.stroke(s, thickness, color)
    return cursor


def picture_icon(canvas, x0, y0, x1, y1, frame, sky, hill1, hill2, sun):
    canvas.rounded_rect(x0, y0, x1, y1, 5, frame)
    m = 5
    ix0, iy0, ix1, iy1 = x0 + m, y0 + m, x1 - m, y1 - m
    canvas.polygon([(ix0, iy0), (ix1, iy0), (ix1, iy1), (ix0, iy1)], sky)
    w, h = ix1 - ix0, iy1 - iy0
    canvas.circle(ix0 + w * 0.74, iy0 + h * 0.3, h * 0.14, sun)
    canvas.polygon([(ix0, iy1), (ix0, iy0 + h * 0.62), (ix0 + w * 0.3, iy0 + h * 0.38),
                    (ix0 + w * 0.62, iy1)], hill1)
    canvas.polygon([(ix0 + w * 0.3, iy1), (ix0 + w * 0.66, iy0 + h * 0.5), (ix1, iy0 + h * 0.78),
                    (ix1, iy1)], hill2)


def make_preview():
    c = Canvas(160, 120, (200, 204, 210))
    c.gradient((214, 218, 224), (180, 186, 196))
    picture_icon(c, 46, 30, 114, 84, (246, 247, 249), (168, 190, 214), (120, 150, 130),
                 (142, 168, 146), (236, 214, 150))
    # Three small dots below: "nothing loaded yet".
    for k in range(3):
        c.circle(70 + k * 10, 98, 2.2, (130, 138, 150))
    return c.png()


def make_logo():
    c = Canvas(360, 64, (30, 60, 90))
    c.gradient((28, 52, 92), (36, 120, 128), horizontal=True)
    # A stack of two pictures as the mark.
    c.rounded_rect(16, 14, 58, 46, 4, (190, 210, 225))
    picture_icon(c, 22, 20, 66, 52, (250, 250, 252), (150, 186, 220), (92, 140, 110),
                 (120, 166, 128), (244, 206, 120))
    draw_text(c, "Picarello", 84, 46, 30, 4.2, (250, 250, 252), shadow=(18, 34, 58))
    return c.png()


ICON_UNITS = 64  # the icon is drawn on a 64 x 64 grid at every size
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def draw_icon(canvas):
    """The logo's mark (two stacked pictures) on a rounded tile in the logo's colours."""
    top, bottom = (28, 52, 92), (36, 120, 128)
    if isinstance(canvas, SvgCanvas):
        canvas.rounded_rect(4, 4, 60, 60, 12, top, gradient=((4, 4, top), (60, 60, bottom)))
    else:
        canvas.rounded_rect(4, 4, 60, 60, 12, top, shade=diagonal_shade(top, bottom))
    canvas.rounded_rect(9, 15, 46, 43, 4, (190, 210, 225))
    picture_icon(canvas, 15, 21, 55, 49, (250, 250, 252), (150, 186, 220), (92, 140, 110),
                 (120, 166, 128), (244, 206, 120))


def diagonal_shade(top, bottom):
    """The tile's gradient, from its top left (4, 4) to its bottom right (60, 60)."""
    def shade(x, y):
        t = max(0.0, min(1.0, ((x - 4) + (y - 4)) / (2 * 56)))
        return [top[c] + (bottom[c] - top[c]) * t for c in range(3)]
    return shade


def make_icon_png(size):
    c = Canvas(size, size, (0, 0, 0), unit=size / ICON_UNITS, transparent=True)
    draw_icon(c)
    return c.png()


def make_icon_svg():
    c = SvgCanvas(ICON_UNITS)
    draw_icon(c)
    return c.svg()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    outputs = [("preview", make_preview()), ("logo", make_logo()),
               (os.path.join("icon", "scalable.svg"), make_icon_svg())]
    outputs += [(os.path.join("icon", "%d.png" % size), make_icon_png(size))
                for size in ICON_SIZES]
    os.makedirs(os.path.join(out, "icon"), exist_ok=True)
    for name, data in outputs:
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
