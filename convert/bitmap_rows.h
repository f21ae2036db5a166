// A bitmap's rows as the PNG and JPEG writers take them, one at a time: true colour as
// R, G, B; pens by the colour map's display mode, either decoded to R, G, B (plain palette,
// Extra-Half-Brite, 6- or 8-plane HAM) or, for a writer that stores indexed pictures, left
// as pens (plain and EHB) beside the palette they index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "picture/bitmap.h"
#include "picture/row_progress.h"

enum class PenKind { TrueColour, Plain, Ehb, Ham };

// What a writer does with plain and EHB pens; HAM pens are always decoded.
enum class PenOutput { Indexed, Rgb };

using RowDecoder = uint8_t* (*)(const uint8_t* pens, const uint8_t* palette, uint8_t* out,
                                uint16_t count);

// Filled by open_bitmap_rows and then only read; it must stay where it was opened. A writer
// reaches it through a pointer from behind its library's recovery point: reading a row calls
// nothing that can jump.
struct BitmapRows {
  uint32_t width = 0;   // columns per row; those past the bitmap are black (pen 0)
  uint32_t height = 0;  // the bitmap's
  uint32_t depth = 0;   // the bitmap's
  PenKind kind = PenKind::TrueColour;
  // Set when the bitmap's own rows are the R, G, B rows.
  const BitMap* direct = nullptr;
  // 3-byte entries; those the display mode does not fill are black, so that no pen reads an
  // unset colour. Indexed: 2^depth entries, EHB's upper 32 the lower 32 halved.
  std::array<uint8_t, 256 * 3> palette{};
  RowDecoder decode = nullptr;  // none: true colour, or pens that go out as they are
  uint8_t* row = nullptr;       // what read_bitmap_row hands out, unless direct
  uint8_t* pens = nullptr;      // where pens are read; HAM and Rgb decode from here into row
  RastPort rp;
  RenderInfo ri;
  std::unique_ptr<uint8_t, FreeVecDeleter> buffer;
  // Set by a writer whose bitmap is still being made: each row is waited for.
  const RowProgress* progress = nullptr;
};

// Prepares rows of width columns of bitmap under the colour map cm (needed for pens). 0, or
// ERROR_REQUIRED_ARG_MISSING (pens without a colour map), ERROR_NO_FREE_STORE.
int32_t open_bitmap_rows(const BitMap* bitmap, uint32_t width, const ColorMap* cm,
                         PenOutput output, BitmapRows* rows);

// Row y: width x 3 bytes of R, G, B, or width pens for indexed plain and EHB bitmaps. Valid
// until the next call, unless rows->direct is set: then it is the bitmap's own row. None
// when rows->progress closed short of the row: the picture will not be finished.
const uint8_t* read_bitmap_row(BitmapRows* rows, uint32_t y);

// The whole picture as R, G, B rows one stride apart, for the encoders that take a picture
// at once: the bitmap's own memory when it holds R, G, B, else a copy decoded row by row.
struct RgbImage {
  const uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::unique_ptr<uint8_t, FreeVecDeleter> copy;
};

// Fills image with width columns of bitmap under cm. 0, or ERROR_REQUIRED_ARG_MISSING (pens
// without a colour map), ERROR_NO_FREE_STORE, ERROR_OBJECT_WRONG_TYPE (pens wider than 65535,
// which the row decoders cannot count; a stop request while copying).
int32_t read_rgb_image(const BitMap* bitmap, uint32_t width, const ColorMap* cm, RgbImage* image);
