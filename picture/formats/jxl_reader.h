// JPEG XL decoder (libjxl): bare codestreams and the box container, the first frame of an
// animation. libjxl turns the picture upright by its orientation field; a colour-managed
// (XYB) picture is decoded straight to sRGB, any other is converted from its colour
// profile to sRGB. Alpha is composited over white.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/sandbox/child_decode.h"
#include "picture/decoded_picture.h"

// True if the file starts with the codestream signature (FF 0A) or the container's
// signature box.
bool is_jxl(std::span<const uint8_t> data);

// What runs in the child: 1 when it made the picture (child_decode.h).
int decode_jxl(std::span<const uint8_t> data, ChildSink& sink, std::string* reason,
               std::size_t limit_bytes);

bool read_jxl(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
              std::size_t limit_bytes);
