// WebP writer, through libwebp: a simple-format file (RIFF, one VP8 or VP8L chunk), lossy or
// lossless, 8-bit RGB with no alpha (our pictures are opaque). More than 8 planes are read as
// RGB; 8 or fewer as pens decoded by the colour map's display mode (convert/bitmap_rows.h).
// A side over 16383 pixels is refused before anything is read or opened. With camera data,
// the extended format instead: VP8X, the image's chunk, then "EXIF" and "XMP ".
#pragma once

#include <cstdint>

#include "picture/bitmap.h"
#include "picture/metadata.h"

struct WebpEncoding {
  int32_t quality = 80;  // 0-100, libwebp's own scale; lossy only
  bool lossless = false;
  unsigned threads = 0;  // 0: the calling thread's picture_thread_budget(); 1: one thread
  int32_t method = 4;    // lossy: libwebp's 0 (fast) to 6 (small); cwebp's default
  // lossless: libwebp's preset 0 (fast) to 9 (small). cwebp's 6 takes twice as long on a
  // photo for 0.01 % less.
  int32_t lossless_level = 5;
  // The camera data, made true for the file (convert/metadata_write.h): with a block, the
  // extended format (VP8X, then "EXIF" and "XMP " chunks); none, the simple format.
  const Metadata* metadata = nullptr;
};

// 0 when the file was written, otherwise an AmigaDOS-style code (convert/dos_file.h), also
// left for IoErr(): 116 no bitmap or path, or pens without a colour map; 115 width 0 or less,
// or quality, method or level out of range; 902 a side over 16383; 103 out of memory; 212 a picture
// libwebp refuses, pens wider than 65535, or a stop request; the file layer's code when the
// file cannot be made, written or put in place. After a failure the destination is as it was.
int32_t save_bitmap_as_webp(const char* path, const BitMap* bitmap, int32_t width,
                            const ColorMap* cm, const WebpEncoding& encoding = {});
