// IFF writer: our own ILBM encoder.
//
// The file is FORM ILBM with BMHD (width from the argument, the bitmap's height and depth,
// no mask, ByteRun1 compression, square pixels, page = picture), CAMG 0, CMAP for 8 or fewer
// planes (2^depth colours from the pen bitmap's palette) and a ByteRun1 BODY, each plane row
// packed on its own. Pen bitmaps are stored plane by plane as they are; true-colour bitmaps
// as deep ILBM, 8 planes per component, lowest bit first: red, green, blue (24 planes), and
// for a 32-bit bitmap alpha as planes 24-31. Columns beyond the bitmap are black (pen 0).
#pragma once

#include <cstdint>

#include "picture/bitmap.h"

// 1 when the file was written, 0 otherwise; after a 0, IoErr() says why and the destination
// is as it was: 116 no bitmap, path or width; 115 width 0 or less; 212 a width or height
// over 65535 (the header's fields are 16 bits) or a depth ILBM has no form for; 207 a body
// larger than an IFF file can hold; 103 out of memory; or the file layer's code.
int32_t save_bitmap_as_iff(const char* path, const BitMap* bitmap, const int32_t* width);
