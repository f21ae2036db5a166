// What the picture decoders share: the decoded-picture record, the size limits every decoder
// enforces before it allocates, and the steps that finish a picture the same way whichever
// decoder read it (compositing over white, colour profile to sRGB, EXIF orientation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "picture/bitmap.h"
#include "picture/metadata.h"
#include "picture/row_progress.h"

// A decoded picture. cregs: three words per colour (red, green, blue), each gun in the
// platform's 32-bit form (8-bit value v as v * 0x01010101); empty unless the picture has a
// colour table.
struct DecodedPicture {
  BitMapPtr bitmap;
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> cregs;
  Metadata metadata;  // the camera data the file carries beside the pixels
  // Set by the caller: where a decoder that fills its rows in order may offer them early.
  RowStream* stream = nullptr;
};

// The decoded size a picture may have, counting 4 bytes a pixel: 1 GiB.
inline constexpr std::size_t kDefaultDecodeLimit = std::size_t{1} << 30;
// The picture header holds 16-bit sides.
inline constexpr uint32_t kMaxPictureSide = 65535;

// True if width x height may be decoded; otherwise false with "too large: W x H" (a side
// above 65535, or more than limit_bytes at 4 bytes a pixel) or "damaged data: ..." (a side
// of 0).
bool check_picture_size(uint64_t width, uint64_t height, std::size_t limit_bytes,
                        std::string* reason);

// Allocates the 24-bit result bitmap; false with a reason when memory runs out.
bool alloc_picture(DecodedPicture* out, uint32_t width, uint32_t height, std::string* reason);

// Colour value of 8 bits in the 32-bit gun form.
inline uint32_t gun32(uint8_t v) { return v * 0x01010101u; }

// Straight alpha over white, rounded.
inline uint8_t over_white(uint8_t colour, uint8_t alpha) {
  return static_cast<uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Converts the 24-bit bitmap from the colour space of an RGB or grey ICC profile to sRGB
// (colour.h). Profiles of other spaces, and broken ones, leave the pixels as they are.
void convert_icc_to_srgb(BitMap* bitmap, std::span<const uint8_t> icc_profile);

// Applies an EXIF orientation (1-8) to the decoded picture, swapping its sides for 5-8.
// False when memory runs out.
bool apply_exif_orientation(DecodedPicture* picture, int orientation, std::string* reason);

// The orientation tag (1-8) of a TIFF-structured EXIF block (after "Exif\0\0"); 1 if absent
// or unreadable.
int exif_orientation(std::span<const uint8_t> tiff);

// 16- and 32-bit values stored most significant byte first (IFF chunks, big-endian TIFF).
inline uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
inline uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
