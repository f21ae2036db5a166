/*
 * Checks a picture's size, allocates its bitmap and finishes the decoded pixels. A reader has to
 * pass the size check before allocating, since the allocation doesn't repeat it. The orientation
 * is parsed from raw EXIF bytes in one step and applied in another, which replaces the bitmap and
 * its recorded sides together.
 */
#include "picture/decoded_picture.h"

#include <algorithm>
#include <cstring>

#include "picture/colour.h"
#include "picture/module/qt_module.h"

namespace {

// Reads two bytes unchecked, so the caller must have made sure that they lie inside the block.
uint32_t get16(const uint8_t* p, bool little) {
  return little ? p[0] | uint32_t{p[1]} << 8 : be16(p);
}
uint32_t get32(const uint8_t* p, bool little) {
  return little ? get16(p, true) | get16(p + 2, true) << 16 : be32(p);
}

}  // namespace

bool check_picture_size(uint64_t width, uint64_t height, std::size_t limit_bytes,
                        std::string* reason) {
  std::size_t row = 0, total = 0;
  // A zero side skips the area check, so 0 x 10 falls through to the "damaged data" reason below,
  // while 70000 x 0 is still "too large".
  if (width > kMaxPictureSide || height > kMaxPictureSide ||
      (width != 0 && height != 0 && !checked_image_size(width, height, 4, &row, &total, limit_bytes))) {
    *reason = "too large: " + std::to_string(width) + " x " + std::to_string(height);
    return false;
  }
  if (width == 0 || height == 0) {
    *reason = "damaged data: picture of " + std::to_string(width) + " x " + std::to_string(height);
    return false;
  }
  return true;
}

bool alloc_picture(DecodedPicture* out, uint32_t width, uint32_t height, std::string* reason) {
  // The sides are recorded even when the allocation fails, so only the return value or the bitmap
  // tells success.
  out->bitmap = AllocBitMap(width, height, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  out->width = width;
  out->height = height;
  if (out->bitmap) return true;
  *reason = "out of memory";
  return false;
}

void convert_icc_to_srgb(BitMap* bitmap, std::span<const uint8_t> icc_profile) {
  convert_bitmap_to_srgb(bitmap, icc_profile);
}

// Walks only the first directory; the first entry with the orientation tag decides, even if its
// type or value is unusable.
int exif_orientation(std::span<const uint8_t> t) {
  if (t.size() < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') {
    little = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  if (get16(&t[2], little) != 42) return 1;
  const uint32_t ifd = get32(&t[4], little);
  // Comparing ifd with the size first keeps the subtraction from wrapping below zero.
  if (ifd > t.size() || t.size() - ifd < 2) return 1;
  const uint32_t entries = get16(&t[ifd], little);
  for (uint32_t i = 0; i < entries; ++i) {
    // 64-bit, so that an offset near 4 GiB cannot wrap past the check below. With ifd 8, entry 1
    // starts at 8 + 2 + 12 = 22.
    const uint64_t at = uint64_t{ifd} + 2 + uint64_t{i} * 12;
    if (at + 12 > t.size()) return 1;
    if (get16(&t[at], little) != 0x0112) continue;
    // SHORT as the standard has it, held in the first two bytes of the value field; some
    // writers store a LONG, which fills the field.
    // Signed forms (SSHORT, SLONG) are as good in practice.
    const uint32_t type = get16(&t[at + 2], little);
    if (type != 3 && type != 4 && type != 8 && type != 9) return 1;
    const bool wide = type == 4 || type == 9;
    // The width matters in big-endian files: a SHORT 6 is stored as 00 06 00 00, which read as 32
    // bits would be 393216.
    const uint32_t v = wide ? get32(&t[at + 8], little) : get16(&t[at + 8], little);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

bool apply_exif_orientation(DecodedPicture* picture, int orientation, std::string* reason) {
  if (orientation <= 1 || orientation > 8 || !picture->bitmap) return true;
  const BitMap& src = *picture->bitmap;
  const uint32_t w = src.width, h = src.height;
  const bool swap = orientation >= 5;
  // Orientations 5 to 8 exchange rows and columns, so the pixels go to a second bitmap; both are
  // held until the copy ends.
  BitMapPtr dst = AllocBitMap(swap ? h : w, swap ? w : h, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  if (!dst) {
    picture->bitmap.reset();
    *reason = "out of memory";
    return false;
  }
  // For each source pixel (x, y), where it goes. Orientation n says how the stored picture
  // must be turned to stand upright.
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* in = src.row(y);
    for (uint32_t x = 0; x < w; ++x, in += 3) {
      uint32_t dx = x, dy = y;
      switch (orientation) {
        case 2: dx = w - 1 - x; break;                      // mirrored
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;      // upside down
        case 4: dy = h - 1 - y; break;                      // mirrored vertically
        case 5: dx = y; dy = x; break;                      // transposed
        // For a 4 x 3 source, (0, 0) goes to (2, 0) and (3, 2) to (0, 3) in the 3 x 4 result.
        case 6: dx = h - 1 - y; dy = x; break;              // turned left: rotate right
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;      // transversed
        case 8: dx = y; dy = w - 1 - x; break;              // turned right: rotate left
        default: break;
      }
      std::memcpy(dst->row(dy) + std::size_t{dx} * 3, in, 3);
    }
  }
  // src refers to the bitmap replaced here, so the new sides are taken from the saved w and h.
  picture->bitmap = std::move(dst);
  picture->width = swap ? h : w;
  picture->height = swap ? w : h;
  return true;
}
