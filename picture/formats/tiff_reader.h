// TIFF decoder (libtiff): the first image of any TIFF libtiff reads. libtiff has a long
// record of faults on hostile files, so it decodes in a child process (child_decode.h), as
// LibRaw and libheif do; a crash or a hang there is a refusal here. libtiff lives in a
// module of its own, opened for the first TIFF (tiff_module.h).
//
// Our own path takes the common layouts: grey (min-is-black or min-is-white), RGB, palette
// (indices of 1 to 16 bits), CMYK and CIE Lab, unsigned samples of 1 to 32 bits or floating
// point of 32 and 64 bits, interleaved or in separate planes, in strips or tiles, with any
// compression libtiff decodes (JPEG-compressed YCbCr read as RGB). Samples are scaled to 8
// bits by rounding, floating point clamped to 0..1 first. A first extra sample marked as
// alpha (associated or not) is put over white; other extra samples are ignored. The
// embedded ICC profile converts the colours to sRGB (colour.h; CMYK without one goes
// through the standard press profile). Every other layout libtiff's RGBA interface reads
// (subsampled YCbCr, old JPEG, LogLuv, ...) is read through it. The orientation tag is
// applied as EXIF's is.
//
// Refused: sides above 65535 and decoded sizes above the limit ("too large") before
// anything is allocated; pixels libtiff cannot read ("damaged data: ..."); layouts neither
// path takes ("unknown format: ..."). libtiff's own messages are neither printed nor passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

// Decodes a file that starts as a TIFF does (is_tiff), in a child process. Without the
// module: "cannot read this format: ...".
bool read_tiff(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes = kDefaultDecodeLimit);

// The same decode on the calling thread: what the child runs, and what the fuzz target
// calls.
bool decode_tiff_here(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                      std::size_t limit_bytes = kDefaultDecodeLimit);
