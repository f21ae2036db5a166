// QOI decoder, written from the public format description: 3 and 4 channels, every op
// (RGB, RGBA, INDEX, DIFF, LUMA, RUN), the colour-space byte taken as information only.
// With 4 channels alpha is composited over white.
//
// Refused as "damaged data: ...": a header cut short, a channel count other than 3 or 4,
// ops ending before the last pixel, a run past the picture's end, or a missing end marker
// (seven 0 bytes and a 1) after the last pixel. Sides above 65535 and decoded sizes above
// the limit are "too large" before anything is allocated, and so is a stream too short to
// hold the declared picture even at the format's best ratio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

bool decode_qoi(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                std::size_t limit_bytes = kDefaultDecodeLimit);

// The "qoif" signature.
bool looks_like_qoi(std::span<const uint8_t> data);
