// The fast path of colour management (colour.h): 8-bit RGB through a matrix/TRC profile to
// sRGB without LittleCMS's per-pixel work, by AVX-512, AVX2 or portable kernels. The tables
// and the matrix are made from LittleCMS's own numbers (colour.cpp); this file only runs
// them, and knows nothing of profiles. colour.cpp uses a shaper only after checking it
// against LittleCMS's transform on a grid through the cube.
#pragma once

#include <cstdint>

#include "picture/colour.h"

struct MatrixShaper {
  // Each channel's curve to linear light, 0..65535.
  uint16_t in[3][256];
  // Linear profile RGB to linear sRGB, rows of sRGB's channels, for inputs scaled 0..1.
  float matrix[3][3];
  // Linear sRGB (0..1) to 8-bit sRGB as 255 x the encoding: below `knee` a straight line
  // of slope `toe`, above it a polynomial in the fourth root of the value (smooth there,
  // so that a few terms match LittleCMS's curve to a small part of a level).
  float knee;
  float toe;
  float poly[5];  // poly[0] + poly[1] u + ... + poly[4] u^4
  // The same encoding sampled at every 1/16384, for the portable and AVX2 kernels (the
  // AVX2 one reads four bytes at a time: three more to spare).
  uint8_t out[16385 + 3];
  // `in` as 0..1, for the AVX2 kernel.
  float in_float[3][256];
  // For the AVX-512 kernel: `in` at 0..32767 split into low and high bytes; the matrix in
  // 3.13 fixed point (when every entry fits: `fixed`); the encoding as straight segments of
  // 8.8 fixed-point levels (a start and a rise each), 64 of 32 steps below 1/16, 64 of 512
  // steps over the whole range.
  uint8_t in_low[3][256];
  uint8_t in_high[3][256];
  int16_t fixed_matrix[3][3];
  bool fixed;
  uint16_t fine_start[64], fine_rise[64];
  uint16_t coarse_start[64], coarse_rise[64];

  // Fills the tables the kernels read from `in`, `knee`, `toe` and `poly`.
  void prepare();
  // Converts `width` packed RGB pixels; `in` and `out` may be the same. Runs the widest
  // kernel the processor has, up to `widest` and to what use_colour_kernels allows.
  void run(const uint8_t* in, uint8_t* out, uint32_t width, ColourKernels widest = ColourKernels::Widest) const;
};

// The 8-bit encoding of one linear value, as the kernels compute it.
float shaper_encode(const MatrixShaper& s, float linear);
