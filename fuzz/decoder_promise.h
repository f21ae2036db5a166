// What every decoder promises on any input, for the fuzz targets: a 24-bit bitmap of the
// stated size, or no bitmap and a reason. A broken promise stops the fuzzer at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

// A small limit keeps each run quick; the size checks are the same at any limit.
inline constexpr std::size_t kFuzzDecodeLimit = std::size_t{64} << 20;

inline void check_decoded(bool decoded, const DecodedPicture& picture, const std::string& reason) {
  if (decoded) {
    if (!picture.bitmap || picture.bitmap->width != picture.width ||
        picture.bitmap->height != picture.height || picture.bitmap->depth != 24)
      __builtin_trap();
  } else if (reason.empty() || picture.bitmap) {
    __builtin_trap();
  }
}

// Runs a decoder of the form decode(bytes, out, reason, limit) -> bool and checks it.
template <typename Decoder>
void fuzz_decoder(Decoder decode, std::span<const uint8_t> bytes) {
  DecodedPicture picture;
  std::string reason;
  const bool decoded = decode(bytes, &picture, &reason, kFuzzDecodeLimit);
  check_decoded(decoded, picture, reason);
}
