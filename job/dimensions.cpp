#include "job/dimensions.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Truncation toward zero into a signed 32-bit value. A NaN (0 / 0) becomes 0 and values
// beyond the type's range are held at its ends, where a plain cast would be undefined.
int32_t to_int32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

double to_double(uint32_t value) { return static_cast<double>(value); }
double to_double(int32_t value) { return static_cast<double>(value); }

}  // namespace

Dimensions width_typed(uint32_t source_width, uint32_t source_height, int32_t width) {
  const double W = to_double(source_width);
  const double H = to_double(source_height);
  const double w = to_double(width);
  const int32_t h = to_int32(H / (W / w));
  return {width, h, to_int32((w / W) * 100.0), to_int32((to_double(h) / H) * 100.0)};
}

Dimensions height_typed(uint32_t source_width, uint32_t source_height, int32_t height) {
  const double W = to_double(source_width);
  const double H = to_double(source_height);
  const double h = to_double(height);
  const int32_t w = to_int32(W / (H / h));
  return {w, height, to_int32((to_double(w) / W) * 100.0), to_int32((h / H) * 100.0)};
}

Dimensions percent_typed(uint32_t source_width, uint32_t source_height, int32_t percent) {
  const double p = to_double(percent);
  return {to_int32(to_double(source_width) * (p / 100.0)),
          to_int32(to_double(source_height) * (p / 100.0)), percent, percent};
}
