// The fast path of colour management (colour.h): 8-bit RGB through a matrix/TRC profile to
// sRGB without LittleCMS's per-pixel work, by an AVX-512 kernel (with VBMI's byte permutes
// and VNNI's multiply-adds: Ice Lake, Zen 4 and later) or a portable one. The tables
// and the matrix are made from LittleCMS's own numbers (colour.cpp); this file only runs
// them, and knows nothing of profiles. colour.cpp uses a shaper only after checking it
// against LittleCMS's transform on a grid through the cube.
#pragma once

#include <cstdint>
#include <vector>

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
  // For the portable kernel, the curves and the matrix as one table per input channel: each
  // entry the input's share of the three outputs' linear light (1/32768 steps, lifted so
  // that no sum is below zero) in fields of 21 bits, so that a pixel is three lookups and
  // two additions. `encoded` maps a field's sum, halved, to the level; over every sum the
  // tables can make, so that nothing needs clamping. Empty where the matrix's range would
  // make it too long.
  uint64_t mixed[3][256];
  std::vector<uint8_t> encoded;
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
