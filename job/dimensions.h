// The dimension fields' arithmetic, shared by the window and the command line: the other
// three values that follow one typed value, in double precision, truncated toward zero.
#pragma once

#include <cstdint>

struct Dimensions {
  int32_t width;
  int32_t height;
  int32_t width_pct;
  int32_t height_pct;
};

// source_width and source_height are the source's size (both above 0).
Dimensions width_typed(uint32_t source_width, uint32_t source_height, int32_t width);
Dimensions height_typed(uint32_t source_width, uint32_t source_height, int32_t height);
Dimensions percent_typed(uint32_t source_width, uint32_t source_height, int32_t percent);
