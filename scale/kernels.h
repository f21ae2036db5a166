// The per-pixel scaling kernels: pure functions of (buffer, stride, size, coordinate).
#pragma once

#include <cstdint>

// 3 x 3 box around (floor(fx), floor(fy)); all four bytes of 0xAARRGGBB averaged.
uint32_t scalepixel_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                            int32_t height, double fx, double fy) noexcept;

// Bilinear at (fx + 1, fy + 1); alpha byte 0.
uint32_t scalepixel_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                             int32_t height, double fx, double fy) noexcept;

// The bilinear kernel over pens; ctable holds three words per pen (red, green, blue).
uint32_t scalepixel_bilinear_clut(const uint8_t* pens, const uint32_t* ctable,
                                  int32_t bytes_per_row, int32_t width, int32_t height,
                                  double fx, double fy) noexcept;
