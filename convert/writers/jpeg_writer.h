// JPEG writer, through libjpeg: baseline, JFIF, YCbCr with the default sampling and
// standard Huffman tables, the given quality and smoothing, and exactly one COM marker
// "Dravendel Computers" between the JFIF header and the first quantisation table; with
// metadata, its APP1 Exif and XMP segments follow the COM marker. More than
// 8 planes are read as RGB; 8 or fewer as pens decoded by the colour map's display mode
// (plain palette, Extra-Half-Brite, 6- or 8-plane HAM).
#pragma once

#include <cstdint>

#include "convert/metadata_write.h"
#include "picture/bitmap.h"
#include "picture/metadata.h"
#include "picture/row_progress.h"

// 0 when the file was written, otherwise an AmigaDOS-style code (dos_file.h), also left for
// IoErr(): 116 no bitmap or path, or pens without a colour map; 115 quality or smoothing
// outside 0-100 or a negative width; 103 out of memory; 212 a picture libjpeg refuses (width
// 0, a side over 65500); the file layer's code when the file cannot be made, written or put
// in place. After a failure the destination is as it was. With progress, a bitmap still being
// made: each row is waited for, and rows that never come fail the write with 212. With
// pending (in place of metadata), the segments still being made: what is encoded meanwhile is
// held in memory, and the file gets the same bytes as with metadata.
int32_t save_bitmap_as_jpg(const char* path, const BitMap* bitmap, int32_t width,
                           const ColorMap* cm, int32_t quality, int32_t smoothing,
                           const RowProgress* progress = nullptr,
                           const Metadata* metadata = nullptr,
                           PendingMetadata* pending = nullptr);
