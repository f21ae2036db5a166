// TIFF writer, through libtiff: one baseline image, 8-bit RGB, contiguous samples, Deflate
// (zlib streams) with the horizontal predictor, strips of about 64 KiB, 72 pixels per inch
// in XResolution, YResolution and ResolutionUnit as peers write them; BigTIFF only when the
// picture would pass the classic format's 4 GiB. Always lossless. More than 8 planes are read
// as RGB; 8 or fewer as pens decoded by the colour map's display mode (convert/bitmap_rows.h).
// The strips are predicted and deflated on several threads (libdeflate, the same zlib
// format libtiff writes), and libtiff lays out the file.
// Camera data, when given: the EXIF block's EXIF and GPS IFDs as libtiff's EXIF and GPS
// directories (the entries libtiff knows, without the maker note, whose offsets point into the
// old file), IFD0's description, make, model, orientation, date, artist and copyright, and
// the XMP packet in tag 700.
#pragma once

#include <cstdint>

#include "picture/bitmap.h"
#include "picture/metadata.h"

struct TiffEncoding {
  unsigned threads = 0;       // 0: the calling thread's picture_thread_budget(); 1: one thread
  int32_t deflate_level = 6;  // libdeflate's 1 (fast) to 12 (small)
  // The camera data, made true for the file (convert/metadata_write.h): see above; none, the
  // file as without.
  const Metadata* metadata = nullptr;
};

// 0 when the file was written, otherwise an AmigaDOS-style code (convert/dos_file.h), also
// left for IoErr(): 116 no bitmap or path, or pens without a colour map; 115 width 0 or less,
// or a level out of range; 103 out of memory; 212 a picture libtiff refuses, pens wider than
// 65535, or a stop request; the file layer's code when the file cannot be made, written or put
// in place. After a failure the destination is as it was.
int32_t save_bitmap_as_tiff(const char* path, const BitMap* bitmap, int32_t width,
                            const ColorMap* cm, const TiffEncoding& encoding = {});
