// PNG writer, through libpng.
//
// The file holds, in this order: signature, IHDR, PLTE (indexed images only), one tEXt chunk
// "Software" = "Dravendel Computers", IDAT, IEND. More than 8 planes: 8-bit RGB as the bitmap
// holds it. 8 or fewer planes, by the colour map's display mode: HAM pens decoded to RGB;
// plain and Extra-Half-Brite pens written as they are, as an indexed image with a PLTE of
// 2^depth entries from the colour map (EHB: entries 32-63 are 0-31 halved).
#pragma once

#include <cstdint>

#include "picture/bitmap.h"

// 0 when the file was written, otherwise an AmigaDOS-style code (dos_file.h), also left for
// IoErr(): 116 no bitmap or path, or pens without a colour map; 115 width 0 or less; 103 out
// of memory; 212 a picture libpng refuses (or a HAM picture wider than 65535); the file
// layer's code when the file cannot be made, written or put in place. After a failure the
// destination is as it was.
int32_t save_bitmap_as_png(const char* path, const BitMap* bitmap, int32_t width,
                           const ColorMap* cm);
