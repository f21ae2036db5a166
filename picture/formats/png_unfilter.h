// Undoing the PNG row filters (None, Sub, Up, Average, Paeth) on one row of image data, for
// every pixel size from 1 to 8 bytes. The pixel sizes of 8-bit RGB and RGBA and their 16-bit
// forms (3, 4, 6 and 8 bytes) use SSE2 on x86-64; everything else, and other machines, the
// portable code, which gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Unfilters the n bytes of src (filtered with type filter) into dst; src and dst may be the
// same. prev is the unfiltered row above, all zero for the first row, and must not overlap
// dst. bpp is the filter's pixel size in bytes, 1 to 8. False for a filter type above 4.
bool png_unfilter_row(uint8_t filter, const uint8_t* src, uint8_t* dst, const uint8_t* prev,
                      std::size_t n, std::size_t bpp) noexcept;

// The same without SIMD: the reference the fast code is tested against.
bool png_unfilter_row_portable(uint8_t filter, const uint8_t* src, uint8_t* dst,
                               const uint8_t* prev, std::size_t n, std::size_t bpp) noexcept;
