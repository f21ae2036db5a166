// One bitmap to one file in one of the eight formats. Knows no user: the job above decides
// what to ask and what to tell.
#pragma once

#include <cstdint>

#include "convert/metadata_write.h"
#include "picture/bitmap.h"
#include "picture/row_progress.h"

// The formats, numbered as their places in the window's format pop-up: the first four, then
// the web's and archives' formats after them.
enum class PictureFormat : uint16_t {
  IFF = 0,
  JPEG = 1,
  PNG = 2,
  HTML = 3,
  WEBP = 4,
  AVIF = 5,
  JXL = 6,
  TIFF = 7,
};

// False for a pop-up place no writer has.
inline bool is_picture_format(PictureFormat format) {
  return static_cast<uint16_t>(format) <= static_cast<uint16_t>(PictureFormat::TIFF);
}

// The formats the one quality scale applies to (JPEG, WebP, AVIF, JPEG XL).
inline bool has_quality(PictureFormat format) {
  return format == PictureFormat::JPEG || format == PictureFormat::WEBP ||
         format == PictureFormat::AVIF || format == PictureFormat::JXL;
}
// The formats whose writers carry the source's camera data: all but IFF ILBM and HTML.
inline bool carries_metadata(PictureFormat format) {
  return is_picture_format(format) && format != PictureFormat::IFF &&
         format != PictureFormat::HTML;
}
// The formats with a lossless mode to choose (PNG and TIFF are always lossless).
inline bool has_lossless_choice(PictureFormat format) {
  return format == PictureFormat::WEBP || format == PictureFormat::AVIF ||
         format == PictureFormat::JXL;
}

// 0 when format can hold a picture of width x height, otherwise the file layer's code of why
// not (WebP's sides end at 16383): asked before any work is done.
int32_t check_picture_size(PictureFormat format, int32_t width, int32_t height);

// Each format's own options. A new option of a writer goes here, so that it travels in the
// conversion's settings (job/settings.h) without a new argument on every call down.
struct FormatOptions {
  int32_t quality = 80;        // 0-100: JPEG, WebP, AVIF and JPEG XL, one scale for all
  int32_t jpeg_smoothing = 0;  // 0-100
  bool lossless = false;       // WebP, AVIF and JPEG XL
  // What of the source's camera data the file keeps (the formats carries_metadata names).
  MetadataChoice metadata = MetadataChoice::NoLocation;
};

struct WriterOptions {
  FormatOptions encoding;
  const ColorMap* cm = nullptr;  // the colour map pen bitmaps are written with
  int32_t width = 0;             // the width the writers are told, normally the bitmap's
  // Set while the bitmap is still being made: its final rows. The JPEG writer takes each row
  // as it comes, the others start once all have come; rows that never come fail the write.
  const RowProgress* rows = nullptr;
  // The camera data the file carries, already made true for it (convert/metadata_write.h);
  // the formats carries_metadata names write it. None: the file exactly as without metadata.
  const Metadata* metadata = nullptr;
  // The same still being made, in place of metadata: the JPEG writer takes it when it has
  // written its rows, the others once the picture is whole.
  PendingMetadata* pending_metadata = nullptr;
};

// 0 when written, otherwise the AmigaDOS-style code of why not (convert/dos_file.h); an
// unknown format writes nothing and gives 0. After a failure the destination is as it was.
int32_t write_picture(PictureFormat format, const char* path, const BitMap* bitmap,
                      const WriterOptions& options);
