// HTML writer: a page whose table draws the picture, one 1 x 1 cell per pixel.
//
// Bytes: the 83-byte header line, then per pixel row "<tr>", one 49-byte cell
// <td width="1" height="1" bgcolor="#rrggbb"> </td> per pixel (lower-case hex, alpha
// ignored), "</tr>" and a line feed, and the 22-byte trailer without a line end: 105 + H x
// (10 + 49 x W) bytes. W is *width, H the bitmap's height; columns beyond the bitmap are black.
#pragma once

#include <cstdint>

#include "picture/bitmap.h"

// 1 when the file was written completely, 0 otherwise (no bitmap, path or width; the file
// cannot be made; a write or the close failed). After a 0, IoErr() says why and the
// destination is as it was.
int32_t save_bitmap_as_html(const char* path, const BitMap* bitmap, const int32_t* width);
