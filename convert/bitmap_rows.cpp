/*
 * Turns a bitmap of true-colour pixels or palette pens into rows that a picture encoder can take.
 * open_bitmap_rows comes first and records a route in BitmapRows: the bitmap's own memory, a pixel
 * conversion, or a pen read with or without a decoder. read_bitmap_row follows that record for one
 * row, reusing a single buffer unless the route is direct. read_rgb_image drives both over the
 * full height to gather one block, or lends the bitmap's memory when it can.
 */
#include "convert/bitmap_rows.h"

#include <cstdint>
#include <cstring>

#include "convert/dos_file.h"
#include "convert/row_decoders.h"
#include "base/stop_request.h"

namespace {

// Above 8 planes the colour map is not consulted and may be null. INVALID_ID is a marker, not a
// mode, so it is ruled out before bits are tested. A mode with both bits set counts as HAM.
PenKind pen_kind(uint32_t depth, const ColorMap* cm) {
  if (depth > 8) return PenKind::TrueColour;
  const uint32_t mode = colour_map_mode_id(cm);
  if (mode != INVALID_ID && (mode & HAM_KEY)) return PenKind::Ham;
  if (mode != INVALID_ID && (mode & EXTRAHALFBRITE_KEY)) return PenKind::Ehb;
  return PenKind::Plain;
}

void read_palette(const ColorMap* cm, uint32_t entries, uint8_t* palette) {
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t rgb[3];
    GetRGB32(cm, i, 1, rgb);
    // Components are 32 bits wide and the top byte is kept: 0xFF000000 becomes 255.
    for (int c = 0; c < 3; ++c) palette[i * 3 + c] = static_cast<uint8_t>(rgb[c] >> 24);
  }
}

}  // namespace

int32_t open_bitmap_rows(const BitMap* bitmap, uint32_t width, const ColorMap* cm,
                         PenOutput output, BitmapRows* rows) {
  rows->width = width;
  rows->height = GetBitMapAttr(bitmap, BMA_HEIGHT);
  rows->depth = GetBitMapAttr(bitmap, BMA_DEPTH);
  rows->rp.BitMap = const_cast<BitMap*>(bitmap);  // only read
  if (rows->depth <= 8 && cm == nullptr) return ERROR_REQUIRED_ARG_MISSING;
  rows->kind = pen_kind(rows->depth, cm);

  const uint32_t n = rows->kind == PenKind::TrueColour ? 0 : 1u << rows->depth;
  switch (rows->kind) {
    case PenKind::TrueColour:
      // A wider request needs black columns that the bitmap's own rows lack, so it goes through
      // the buffer.
      if (bitmap->format == PixelFormat::R8G8B8 && width <= bitmap->width) rows->direct = bitmap;
      break;
    case PenKind::Plain:
      read_palette(cm, n, rows->palette.data());
      if (output == PenOutput::Rgb) rows->decode = convert_8bit;
      break;
    case PenKind::Ehb:
      if (output == PenOutput::Rgb) {
        read_palette(cm, n / 2, rows->palette.data());
        rows->decode = convert_ehb;
      } else {
        // The halved colours become palette entries of their own.
        read_palette(cm, 32, rows->palette.data());
        // Pen 32 + k gets colour k at half brightness: 200, 100, 51 becomes 100, 50, 25.
        for (uint32_t i = 0; i < 32 * 3; ++i) rows->palette[32 * 3 + i] = rows->palette[i] >> 1;
      }
      break;
    case PenKind::Ham:
      // Two bits of a HAM pen choose the operation, leaving a quarter of the values as palette
      // indexes: 16 of 64 with 6 planes, 64 of 256 with 8.
      read_palette(cm, n / 4, rows->palette.data());
      rows->decode = rows->depth == 6 ? convert_ham6 : convert_ham8;
      break;
  }

  // Pens decoded in place sit inside the row they are decoded into.
  const bool rgb = rows->kind == PenKind::TrueColour || rows->decode != nullptr;
  const std::size_t size = rgb ? std::size_t{width} * 3 + 31 : std::size_t{width} + 31;
  rows->buffer.reset(static_cast<uint8_t*>(AllocVec(size)));
  if (!rows->buffer) return ERROR_NO_FREE_STORE;
  // Columns past the bitmap stay black.
  std::memset(rows->buffer.get(), 0, size);
  rows->row = rows->buffer.get();
  rows->pens = rows->decode != nullptr ? rows->row + pen_row_offset(width) : rows->row;
  rows->ri.Memory = rows->row;
  rows->ri.BytesPerRow = 0;
  rows->ri.RGBFormat = RGBFB_R8G8B8;
  return 0;
}

const uint8_t* read_bitmap_row(BitmapRows* rows, uint32_t y) {
  // Waits for y + 1 finished rows, row 0 needing one. This precedes the direct return because
  // those rows may also still be in the making.
  if (rows->progress != nullptr && !rows->progress->wait(y + 1)) return nullptr;
  if (rows->direct != nullptr) return rows->direct->row(y);
  if (rows->kind == PenKind::TrueColour) {
    p96ReadPixelArray(&rows->ri, 0, 0, &rows->rp, 0, y, rows->width, 1);
    return rows->row;
  }
  const uint32_t got = ReadPixelLine8(&rows->rp, 0, y, rows->width, rows->pens);
  // Columns past the bitmap are pen 0; the buffer still holds the last row's.
  if (got < rows->width) std::memset(rows->pens + got, 0, rows->width - got);
  if (rows->decode != nullptr) {
    rows->decode(rows->pens, rows->palette.data(), rows->row, static_cast<uint16_t>(rows->width));
  }
  return rows->row;
}

int32_t read_rgb_image(const BitMap* bitmap, uint32_t width, const ColorMap* cm, RgbImage* image) {
  BitmapRows rows;
  if (const int32_t rc = open_bitmap_rows(bitmap, width, cm, PenOutput::Rgb, &rows); rc != 0) {
    return rc;
  }
  // The decoder's count is 16 bits wide, so 65536 would become 0. True colour has no such limit.
  if (rows.decode != nullptr && width > 65535) return ERROR_OBJECT_WRONG_TYPE;
  image->width = width;
  image->height = rows.height;
  if (rows.direct != nullptr) {
    // The pixels are borrowed and copy stays empty, so the bitmap must outlive the image.
    image->pixels = bitmap->row(0);
    image->stride = bitmap->bytes_per_row;
    return 0;
  }
  std::size_t stride = 0;
  std::size_t total = 0;
  if (!checked_image_size(width, rows.height, 3, &stride, &total, SIZE_MAX)) {
    return ERROR_NO_FREE_STORE;
  }
  image->copy.reset(static_cast<uint8_t*>(AllocVec(total)));
  if (!image->copy) return ERROR_NO_FREE_STORE;
  uint8_t* out = image->copy.get();
  for (uint32_t y = 0; y < rows.height; ++y, out += stride) {
    if (stop_requested()) return ERROR_OBJECT_WRONG_TYPE;
    // No null check is needed: progress is never set on this local BitmapRows, so no row is waited
    // for.
    std::memcpy(out, read_bitmap_row(&rows, y), stride);
  }
  // Set only once all rows are copied, so a stopped copy is never published through pixels.
  image->pixels = image->copy.get();
  image->stride = stride;
  return 0;
}
