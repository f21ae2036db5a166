// HEIF decoder (libheif): HEIC (HEVC) and AVIF (AV1) stills, the primary picture only.
// libheif applies the file's own turn, mirror and crop (irot, imir, clap) while decoding;
// HEIF defines the picture's orientation by those alone, so an EXIF orientation in the file
// is not applied a second time. Deeper samples are rounded to 8 bits, alpha is composited
// over white, and an embedded ICC profile, or the colour space named by nclx code points,
// converted to sRGB. The decoding runs in a child process (child_decode.h), so a file that
// crashes libheif or one of its codecs is refused as "damaged data: the HEIF data is broken".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

// True if the file starts with an ISO file-type box naming a HEIF or AVIF picture brand.
bool is_heif(std::span<const uint8_t> data);

bool read_heif(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes);
