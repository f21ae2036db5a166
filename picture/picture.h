// The picture record: the one source picture the program works on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "picture/bitmap.h"
#include "picture/metadata.h"
#include "picture/row_progress.h"

struct Picture {
  BitMapPtr bitmap;   // the source, always 24-bit true colour; none while no source is loaded
  BitMapPtr preview;  // what the 160 x 120 preview box shows
  BitMapPtr scaled;   // the source at the destination size: a cache
  int32_t scaled_width = 0;
  int32_t scaled_height = 0;
  uint32_t width = 0;   // source size, written only by a successful load
  uint32_t height = 0;
  // The decoder's colour table, owned by the record: three words per colour (red, green,
  // blue), each gun in the platform's 32-bit form (the 8-bit value in every byte, so the top
  // byte is the gun). Empty means none.
  std::vector<uint32_t> cregs;
  // The source's EXIF and XMP as its file holds them; written only by a successful load.
  Metadata metadata;
};

extern Picture pic;
extern Screen* screen;

// Loads the named file as the source. Changes the record only on success; the caller has
// freed pic.bitmap before and tests it afterwards. An empty name does nothing.
void load(const char* name);

// The same for any record, for work that keeps pictures of its own (a batch running several
// at once): decodes the named file, or bytes already read, into picture. On success
// bitmap, width, height and cregs describe the new picture, scaled is freed, and the reason
// is empty; on failure the record is unchanged and the reason says why. Neither touches pic,
// screen or load_reason, so several threads may load into records of their own at once.
// A stream, when given, may be offered the rows while they decode (picture/row_progress.h);
// the caller closes its rows once the load has returned.
bool load_picture(const char* name, Picture& picture, std::string* reason,
                  RowStream* stream = nullptr);
bool load_picture_data(std::span<const uint8_t> data, Picture& picture, std::string* reason,
                       RowStream* stream = nullptr);

// Why the last load failed, in a few words for a person ("not a picture", "damaged data:
// ...", "too large: ..."); empty after a success.
const std::string& load_reason();
