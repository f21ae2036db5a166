// The picture decoders: one call turns a file into a 24-bit bitmap, the picture's size and,
// for palette pictures, its colour table.
//
// The decoder is chosen by the file's content, never by its name: PNG (libpng), JPEG
// (libjpeg-turbo) and IFF ILBM/PBM (our own) are read directly; everything else goes to
// the installed Qt image plugins (GIF, BMP, PBM/PGM/PPM, TIFF, WebP, TGA, ICO, ...).
//
// What every decoder guarantees:
//   - the bitmap is R8G8B8 (depth 24) and exactly width x height;
//   - transparent pixels are composited over white, embedded colour profiles are converted
//     to sRGB and EXIF orientation is applied;
//   - a side above 65535, or a decoded size (4 bytes a pixel) above the limit, is refused
//     before the picture's pixels are allocated;
//   - damaged data (truncated, corrupt) is refused, never returned as a picture;
//   - nothing is printed; library messages end up in the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "picture/bitmap.h"

// A decoded picture. cregs: three words per colour (red, green, blue), each gun in the
// platform's 32-bit form (8-bit value v as v * 0x01010101); empty unless the picture has a
// colour table.
struct DecodedPicture {
  BitMapPtr bitmap;
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> cregs;
};

// The decoded size a picture may have, counting 4 bytes a pixel: 1 GiB.
inline constexpr std::size_t kDefaultDecodeLimit = std::size_t{1} << 30;
// The picture header holds 16-bit sides.
inline constexpr uint32_t kMaxPictureSide = 65535;

// Decodes the named file. False with a short reason for a person: "cannot read file: ...",
// "not a picture file", "unknown format: ...", "damaged data: ...", "too large: W x H",
// "not a picture: ..." (a broken IFF file).
bool decode_picture(const char* path, DecodedPicture* out, std::string* reason,
                    std::size_t limit_bytes = kDefaultDecodeLimit);

// The same for a file already in memory.
bool decode_picture_data(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                         std::size_t limit_bytes = kDefaultDecodeLimit);

// Whether the named file is a picture by its content: a decoder claims it (it may still turn
// out damaged). Reads only the start and the end of the file.
bool is_picture_file(const char* path);

// --- Shared by the decoders ---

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

// Converts the 24-bit bitmap from the colour space of an ICC profile to sRGB. Profiles Qt
// cannot use (grey, CMYK, broken) leave the pixels as they are.
void convert_icc_to_srgb(BitMap* bitmap, std::span<const uint8_t> icc_profile);

// Applies an EXIF orientation (1-8) to the decoded picture, swapping its sides for 5-8.
// False when memory runs out.
bool apply_exif_orientation(DecodedPicture* picture, int orientation, std::string* reason);

// The orientation tag (1-8) of a TIFF-structured EXIF block (after "Exif\0\0"); 1 if absent
// or unreadable.
int exif_orientation(std::span<const uint8_t> tiff);
