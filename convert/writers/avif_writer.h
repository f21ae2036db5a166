// AVIF writer, through libavif with libaom: one still AV1 image, 8-bit, opaque, colour tagged
// sRGB (nclx primaries 1, transfer 13, full range). Lossy: 4:2:0 with the BT.601 matrix, as
// avifenc writes; lossless: 4:4:4 with the identity matrix and quantizer 0, so that a
// decoder gives back exactly the pixels. More than 8 planes are read as RGB; 8 or fewer as
// pens decoded by the colour map's display mode (convert/bitmap_rows.h). Camera data, when
// given, goes in an Exif and an XMP item.
#pragma once

#include <cstdint>

#include "picture/bitmap.h"
#include "picture/metadata.h"

struct AvifEncoding {
  // 0-100, mapped to AV1's quantizer as libavif's own quality scale does (80 -> 13)
  int32_t quality = 80;
  bool lossless = false;
  // 0: the calling thread's picture_thread_budget(); 1: one thread. Two threads or more give
  // the same file; libaom on one thread alone decides a little differently.
  unsigned threads = 0;
  // libaom's 0 (slow, small) to 10 (fast); -1: avifenc's 6 for lossy, 8 for lossless (on a
  // photo a third faster than 6 for 0.1 % more)
  int32_t speed = -1;
  // The camera data, made true for the file (convert/metadata_write.h): an Exif and an XMP
  // item; none, the file as without.
  const Metadata* metadata = nullptr;
};

// 0 when the file was written, otherwise an AmigaDOS-style code (convert/dos_file.h), also
// left for IoErr(): 116 no bitmap or path, or pens without a colour map; 115 width 0 or less,
// or quality or speed out of range; 103 out of memory; 212 a picture libavif or the AV1
// encoder refuses (a side over 65536), pens wider than 65535, or a stop request; the file
// layer's code when the file cannot be made, written or put in place. After a failure the
// destination is as it was.
int32_t save_bitmap_as_avif(const char* path, const BitMap* bitmap, int32_t width,
                            const ColorMap* cm, const AvifEncoding& encoding = {});
