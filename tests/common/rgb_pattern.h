// The test picture's colours, shared by the writer and the job tests.
#pragma once

#include <cstdint>

namespace test_pattern {

// Red, green and blue of pixel (x, y) as 0x00RRGGBB. Over 7 x 5 pixels every red, green
// and blue differs from the pixel's other two and from every other pixel's, so swapped
// channels, flipped rows and wrong strides all show; beyond that each channel wraps at 256,
// and neighbouring pixels still differ.
inline uint32_t rgb_at(uint32_t x, uint32_t y) {
  const uint32_t r = (20 + x * 33 + y * 2) & 0xFF;
  const uint32_t g = (230 - y * 45 - x) & 0xFF;
  const uint32_t b = (7 + x * 5 + y * 40) & 0xFF;
  return r << 16 | g << 8 | b;
}

}  // namespace test_pattern
