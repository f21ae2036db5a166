// The three per-pixel scaling kernels. Their arithmetic is fixed to the bit: people compare
// our output with other implementations pixel by pixel, so the truncations, the ceiling, the
// clamping and the order of the double-precision terms below must stay as they are.
//
// Coordinates are expected in [0, width) x [0, height). Outside that range (negative, NaN,
// beyond the picture) the result is unspecified but every read stays inside the picture.
#include "scale/kernels.h"

#include <cstddef>

// The bilinear sum must not be fused into multiply-adds: each product and each sum is
// rounded on its own. GCC in ISO mode does not contract; clang needs telling.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace {

// fx truncated toward zero and held to [0, n - 1], without converting an out-of-range double.
inline int32_t trunc_clamped(double f, int32_t n) {
  if (!(f > 0.0)) return 0;
  if (f >= static_cast<double>(n)) return n - 1;
  return static_cast<int32_t>(f);
}

// ceil(f) held to [0, n - 1]. For 0 < f < n the truncation is the floor, so the ceiling is
// one more unless f is whole; this avoids a libm call per pixel and is exact.
inline int32_t ceil_clamped(double f, int32_t n) {
  if (!(f > 0.0)) return 0;
  if (f >= static_cast<double>(n)) return n - 1;
  const auto t = static_cast<int32_t>(f);
  const int32_t c = t + (static_cast<double>(t) < f ? 1 : 0);
  return c < n ? c : n - 1;
}

// One channel: the four 8-bit samples times 256, weighted and summed in this order, the sum
// truncated and bits 8-15 kept.
inline uint32_t blend(uint32_t p00, uint32_t p10, uint32_t p01, uint32_t p11, double w00,
                      double w10, double w01, double w11) {
  const double t00 = w00 * static_cast<double>(static_cast<int32_t>(p00 * 256));
  const double t10 = w10 * static_cast<double>(static_cast<int32_t>(p10 * 256));
  const double t01 = w01 * static_cast<double>(static_cast<int32_t>(p01 * 256));
  const double t11 = w11 * static_cast<double>(static_cast<int32_t>(p11 * 256));
  double v = t00 + t10;
  v = v + t01;
  v = v + t11;
  return (static_cast<uint32_t>(v) >> 8) & 0xFFu;
}

// Steps 3 to 5 of the bilinear kernels on four 0x00RRGGBB colours; x and y are the clamped
// column and row the weights are taken against.
inline uint32_t bilinear(uint32_t c00, uint32_t c10, uint32_t c01, uint32_t c11, int32_t x,
                         int32_t y, double fx, double fy) {
  const double wx = (fx + 1.0) - static_cast<double>(x);
  const double wy = (fy + 1.0) - static_cast<double>(y);
  const double ax = 1.0 - wx;
  const double ay = 1.0 - wy;
  const double w00 = ax * ay;
  const double w10 = wx * ay;
  const double w01 = ax * wy;
  const double w11 = wx * wy;
  const auto channel = [&](int shift) {
    return blend(c00 >> shift & 0xFFu, c10 >> shift & 0xFFu, c01 >> shift & 0xFFu,
                 c11 >> shift & 0xFFu, w00, w10, w01, w11)
           << shift;
  };
  return channel(16) | channel(8) | channel(0);
}

// A pen's colour from the record's colour table. The table holds each gun in the platform's
// 32-bit form (the 8-bit value replicated, v * 0x01010101), so the gun is the top byte; the
// low bytes must not leak into the neighbouring channel.
inline uint32_t pen_colour(const uint32_t* ctable, uint32_t pen) {
  const uint32_t* gun = ctable + std::size_t{pen} * 3;
  return (gun[0] >> 24) << 16 | (gun[1] >> 24) << 8 | (gun[2] >> 24);
}

}  // namespace

uint32_t scalepixel_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                            int32_t height, double fx, double fy) noexcept {
  if (buffer == nullptr || width <= 0 || height <= 0) return 0;
  const int32_t x = trunc_clamped(fx, width);
  const int32_t y = trunc_clamped(fy, height);
  const std::ptrdiff_t stride = bytes_per_row / 4;
  const std::ptrdiff_t left = x >= 1 ? -1 : 0;
  const std::ptrdiff_t right = x + 1 < width ? 1 : 0;
  const std::ptrdiff_t up = y >= 1 ? -stride : 0;
  const std::ptrdiff_t down = y + 1 < height ? stride : 0;
  const uint32_t* c = buffer + y * stride + x;
  const uint32_t samples[9] = {c[0],         c[right],        c[down],
                               c[right + down], c[left],      c[up],
                               c[left + up],  c[right + up],  c[left + down]};
  // Two bytes per 16-bit lane: nine bytes sum to at most 2295, so lanes never carry.
  uint32_t even = 0;  // bytes 0 and 2 (blue, red)
  uint32_t odd = 0;   // bytes 1 and 3 (green, alpha)
  for (const uint32_t s : samples) {
    even += s & 0x00FF00FFu;
    odd += s >> 8 & 0x00FF00FFu;
  }
  return ((odd >> 16) / 9) << 24 | ((even >> 16) / 9) << 16 | ((odd & 0xFFFFu) / 9) << 8 |
         (even & 0xFFFFu) / 9;
}

uint32_t scalepixel_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                             int32_t height, double fx, double fy) noexcept {
  if (buffer == nullptr || width <= 0 || height <= 0) return 0;
  const int32_t x = ceil_clamped(fx, width);
  const int32_t y = ceil_clamped(fy, height);
  const std::ptrdiff_t stride = bytes_per_row / 4;
  const std::ptrdiff_t right = x + 1 < width ? 1 : 0;
  const std::ptrdiff_t down = y + 1 < height ? stride : 0;
  const uint32_t* p = buffer + y * stride + x;
  return bilinear(p[0], p[right], p[down], p[right + down], x, y, fx, fy);
}

// ctable must cover every pen a byte can hold: 3 x 256 words.
uint32_t scalepixel_bilinear_clut(const uint8_t* pens, const uint32_t* ctable,
                                  int32_t bytes_per_row, int32_t width, int32_t height,
                                  double fx, double fy) noexcept {
  if (pens == nullptr || ctable == nullptr || width <= 0 || height <= 0) return 0;
  const int32_t x = ceil_clamped(fx, width);
  const int32_t y = ceil_clamped(fy, height);
  const std::ptrdiff_t right = x + 1 < width ? 1 : 0;
  const std::ptrdiff_t down = y + 1 < height ? bytes_per_row : 0;
  const uint8_t* p = pens + y * std::ptrdiff_t{bytes_per_row} + x;
  return bilinear(pen_colour(ctable, p[0]), pen_colour(ctable, p[right]),
                  pen_colour(ctable, p[down]), pen_colour(ctable, p[right + down]), x, y, fx,
                  fy);
}
