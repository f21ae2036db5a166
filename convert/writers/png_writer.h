// PNG writer, through libpng.
//
// The file holds, in this order: signature, IHDR, PLTE (indexed images only), one tEXt chunk
// "Software" = "Dravendel Computers", with metadata eXIf and an iTXt XMP, IDAT, IEND. More than 8 planes: 8-bit RGB as the bitmap
// holds it. 8 or fewer planes, by the colour map's display mode: HAM pens decoded to RGB;
// plain and Extra-Half-Brite pens written as they are, as an indexed image with a PLTE of
// 2^depth entries from the colour map (EHB: entries 32-63 are 0-31 halved).
// Large pictures get their image data from convert/png_idat.h, on several threads: the same
// filtered rows as libpng's, in IDAT chunks of one band each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "picture/bitmap.h"
#include "picture/metadata.h"

// How the image data is compressed: by libpng alone, or filtered and deflated in bands on
// several threads (the same filtered bytes, a stream a little larger) once the picture has
// parallel_from bytes of pixels or more.
struct PngEncoding {
  // 0: the calling thread's picture_thread_budget() (base/threads.h), the bands even on
  // one thread; 1: libpng alone
  unsigned threads = 0;
  uint32_t band_rows = 0;   // 0: from how well the picture deflates, 512 KiB or more
  // Below about 1 MiB the threads' start costs what they save (bench_png_bands_bench).
  std::size_t parallel_from = std::size_t{1} << 20;
};

// 0 when the file was written, otherwise an AmigaDOS-style code (dos_file.h), also left for
// IoErr(): 116 no bitmap or path, or pens without a colour map; 115 width 0 or less; 103 out
// of memory; 212 a picture libpng refuses (or a HAM picture wider than 65535); the file
// layer's code when the file cannot be made, written or put in place. After a failure the
// destination is as it was.
int32_t save_bitmap_as_png(const char* path, const BitMap* bitmap, int32_t width,
                           const ColorMap* cm, const PngEncoding& encoding = {},
                           const Metadata* metadata = nullptr);
