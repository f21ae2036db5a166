// PNG decoder: every colour type and bit depth, interlaced or not. libpng reads the chunks
// before the image data and decodes interlaced files; the image data of every other file
// goes through picture/png_idat_decode.h, to the same pixels and refusals. Palettes and
// transparency are expanded, 16-bit samples rounded to 8, alpha composited over white and
// an embedded iCCP profile converted to sRGB. A file must run through IEND: a picture cut
// anywhere, or with a broken critical chunk, is damaged data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

bool read_png(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
              std::size_t limit_bytes);
