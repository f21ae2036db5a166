// PSD decoder (and its large-document form PSB), written from the public format
// description. It reads the flattened composite of the image data section; the layers are
// skipped by their section's length.
//
// Accepted: raw and PackBits image data; colour modes bitmap (1 bit, 1 is black), grey and
// duotone (read as grey), indexed (the 256 colours of the colour mode data), RGB and CMYK
// (stored inverted, 255 is no ink); 8 and 16 bits per channel (16 to 8 as v / 257,
// truncated, as ImageMagick reads them). CMYK goes through the ICC profile among the image
// resources, else the standard press profile (colour.h), and so do RGB and grey that embed
// a profile. Spot-colour and other extra channels are ignored.
//
// Transparency: a composite with transparency (its first channel beyond the colours, when
// the layer count is negative) is put over white. Photoshop stores it matted against white
// already, every colour sample at least white's share of the pixel, and such a composite is
// shown as stored; other writers store the colours as they are. Extra channels of other
// files are saved selections, never composited.
//
// Refused as "damaged data: ...": a section longer than the file, image data cut short or
// rows that do not unpack to their length. ZIP-compressed data, 32-bit channels and the
// Lab and multichannel modes are "unknown format: ...". Sides above 65535 and decoded sizes
// above the limit are "too large" before anything is allocated, and so is image data too
// short to hold the declared picture even at PackBits' best ratio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

bool decode_psd(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                std::size_t limit_bytes = kDefaultDecodeLimit);

// The "8BPS" signature.
bool looks_like_psd(std::span<const uint8_t> data);
