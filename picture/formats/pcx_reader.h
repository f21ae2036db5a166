// PCX decoder, written from the public format description.
//
// Accepted: versions 0-5, run-length encoded (and the rare uncompressed) pictures with 1,
// 2, 4 or 8 bits per plane as real files hold them: 1 bit in 1 plane (black and white),
// 1 bit in 2-4 planes (planar EGA) and 2 or 4 bits in 1 plane through the header's 16
// colours, 8 bits in 1 plane through the 256 colours after the 0x0C byte at the file's end
// (grey without them), 8 bits in 3 planes (RGB) and 4 planes (RGB and alpha, composited
// over white). The window (Xmin, Ymin, Xmax, Ymax) gives the size; each plane's line is
// bytes-per-line long, padding included; runs may cross lines.
//
// Refused as "damaged data: ...": a header cut short, a window with its end before its
// start, lines shorter than the width needs, pixel data ending early. Other depth and plane
// combinations are "unknown format: ...". Sides above 65535 and decoded sizes above the
// limit are "too large" before anything is allocated, and so is a file too short to hold
// the declared picture even at the best run-length ratio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

bool decode_pcx(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                std::size_t limit_bytes = kDefaultDecodeLimit);

// The manufacturer byte 0x0A with a known version, encoding and depth.
bool looks_like_pcx(std::span<const uint8_t> data);
