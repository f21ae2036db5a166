// Grey TIFFs with an alpha channel, which Qt's reader shows opaque (and, with the channels in
// separate planes, misreads). Everything else in TIFF is left to Qt's reader.
//
// Taken: the first image of a strip-organised TIFF, minimum-is-black or minimum-is-white, two
// samples of 8 or 16 bits (unsigned), the second declared as alpha (associated or not), the
// samples interleaved or in separate planes, any compression libtiff reads. The alpha is put
// over white; 16-bit samples are rounded to 8 bits first. The orientation tag is applied.
//
// Refused: sides above 65535 and decoded sizes above the limit ("too large") before
// anything is allocated; pixels libtiff cannot read ("damaged data: ..."). libtiff's own
// messages are neither printed nor passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

enum class GreyAlphaTiff { NotOne, Decoded, Refused };

// NotOne (nothing touched) for a file that is not a TIFF of the kind above; otherwise
// Decoded, or Refused with a reason. libtiff lives in the reader module (qt_module.h), which
// is opened only for a file that starts as a TIFF.
GreyAlphaTiff read_grey_alpha_tiff(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                                   std::size_t limit_bytes = kDefaultDecodeLimit);
