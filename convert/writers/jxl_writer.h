// JPEG XL writer, through libjxl's encoder: a bare codestream of one frame, 8-bit RGB, no
// alpha, sRGB. Lossy: VarDCT at the butteraugli distance cjxl gives the quality; lossless:
// modular with the original colours, exactly the pixels back. More than 8 planes are read as
// RGB; 8 or fewer as pens decoded by the colour map's display mode (convert/bitmap_rows.h).
// With camera data, the container instead: "Exif" and "xml " boxes, then the codestream.
#pragma once

#include <cstdint>

#include "picture/bitmap.h"
#include "picture/metadata.h"

struct JxlEncoding {
  // 0-100, mapped to a distance as cjxl maps its quality (90 -> 1.0, 80 -> 1.9); 100 is
  // lossless, as it is for cjxl
  int32_t quality = 80;
  bool lossless = false;
  unsigned threads = 0;  // 0: the calling thread's picture_thread_budget(); 1: one thread
  // libjxl's 1 (fast) to 9 (small). cjxl's 7 takes three times as long on a photo for a file
  // 1 % larger at the same distance.
  int32_t effort = 6;
  // The camera data, made true for the file (convert/metadata_write.h): with a block, the
  // container with "Exif" and "xml " boxes before the codestream; none, the bare codestream.
  const Metadata* metadata = nullptr;
};

// 0 when the file was written, otherwise an AmigaDOS-style code (convert/dos_file.h), also
// left for IoErr(): 116 no bitmap or path, or pens without a colour map; 115 width 0 or less,
// or quality or effort out of range; 103 out of memory; 212 a picture libjxl refuses, pens
// wider than 65535, or a stop request; the file layer's code when the file cannot be made,
// written or put in place. After a failure the destination is as it was.
int32_t save_bitmap_as_jxl(const char* path, const BitMap* bitmap, int32_t width,
                           const ColorMap* cm, const JxlEncoding& encoding = {});
