// The per-pixel scaling kernels: pure functions of (buffer, stride, size, coordinate).
#pragma once

#include <cstddef>
#include <cstdint>

// 3 x 3 box around (floor(fx), floor(fy)); all four bytes of 0xAARRGGBB averaged.
uint32_t scalepixel_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                            int32_t height, double fx, double fy) noexcept;

// Bilinear at (fx + 1, fy + 1); alpha byte 0.
uint32_t scalepixel_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                             int32_t height, double fx, double fy) noexcept;

// The bilinear kernel over pens; ctable holds three words per pen (red, green, blue) for
// all 256 pens, each gun in the 32-bit form of the record's colour table (the 8-bit value in
// the top byte; the kernel reads only that byte).
uint32_t scalepixel_bilinear_clut(const uint8_t* pens, const uint32_t* ctable,
                                  int32_t bytes_per_row, int32_t width, int32_t height,
                                  double fx, double fy) noexcept;

// A band of destination rows, for the driver: for y in [first_row, end_row) and x in
// [0, count), the 32-bit word at dest + y * dest_bytes_per_row + 4 * x receives the kernel at
// (x * sx, y * sy), bit for bit what calling the kernel for that pixel gives; the work shared
// by a row or a column is done once. The buffer may hold only a band of the source: its
// first row is source row buffer_first_row, and it must hold every row the band's pixels
// read (height and the coordinates stay the whole source's).
struct ScaleBand {
  int32_t first_row = 0;
  int32_t end_row = 0;
  int32_t buffer_first_row = 0;
  int32_t count = 0;
  double sx = 1.0;
  double sy = 1.0;
  uint8_t* dest = nullptr;
  std::ptrdiff_t dest_bytes_per_row = 0;
};

void scaleband_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                       int32_t height, const ScaleBand& band) noexcept;
void scaleband_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                        int32_t height, const ScaleBand& band) noexcept;
// ctable as for scalepixel_bilinear_clut.
void scaleband_bilinear_clut(const uint8_t* pens, const uint32_t* ctable, int32_t bytes_per_row,
                             int32_t width, int32_t height, const ScaleBand& band) noexcept;

// The band forms above run the SIMD build. Both builds give the same words bit for bit.
// kernels_portable: plain C++, what a processor without SSE2 and AVX2 runs.
namespace kernels_portable {
void scaleband_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                       int32_t height, const ScaleBand& band) noexcept;
void scaleband_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                        int32_t height, const ScaleBand& band) noexcept;
void scaleband_bilinear_clut(const uint8_t* pens, const uint32_t* ctable, int32_t bytes_per_row,
                             int32_t width, int32_t height, const ScaleBand& band) noexcept;
}  // namespace kernels_portable

// kernels_simd: on x86 the box sums in SSE2 and, where the processor has AVX2, the bilinear
// sums four channels at a time; on other targets the plain C++ paths.
namespace kernels_simd {
void scaleband_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                       int32_t height, const ScaleBand& band) noexcept;
void scaleband_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                        int32_t height, const ScaleBand& band) noexcept;
void scaleband_bilinear_clut(const uint8_t* pens, const uint32_t* ctable, int32_t bytes_per_row,
                             int32_t width, int32_t height, const ScaleBand& band) noexcept;
}  // namespace kernels_simd
