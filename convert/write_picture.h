// One bitmap to one file in one of the four formats. Knows no user: the job above decides
// what to ask and what to tell.
#pragma once

#include <cstdint>

#include "picture/bitmap.h"
#include "picture/metadata.h"
#include "picture/row_progress.h"

// The formats, numbered as their places in the window's format pop-up.
enum class PictureFormat : uint16_t { IFF = 0, JPEG = 1, PNG = 2, HTML = 3 };

// False for a pop-up place no writer has.
inline bool is_picture_format(PictureFormat format) {
  return static_cast<uint16_t>(format) <= static_cast<uint16_t>(PictureFormat::HTML);
}

struct WriterOptions {
  int32_t quality = 80;          // JPEG only, 0-100
  int32_t smoothing = 0;         // JPEG only, 0-100
  const ColorMap* cm = nullptr;  // the colour map pen bitmaps are written with
  int32_t width = 0;             // the width the writers are told, normally the bitmap's
  // Set while the bitmap is still being made: its final rows. The JPEG writer takes each row
  // as it comes, the others start once all have come; rows that never come fail the write.
  const RowProgress* rows = nullptr;
  // The camera data the file carries, already made true for it (convert/metadata_write.h);
  // JPEG and PNG write it. None: the file exactly as without metadata.
  const Metadata* metadata = nullptr;
};

// 0 when written, otherwise the AmigaDOS-style code of why not (convert/dos_file.h); an
// unknown format writes nothing and gives 0. After a failure the destination is as it was.
int32_t write_picture(PictureFormat format, const char* path, const BitMap* bitmap,
                      const WriterOptions& options);
