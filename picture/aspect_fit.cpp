/*
 * Compares the picture-to-box ratios and shortens at most one box side, in place.
 */
#include "picture/aspect_fit.h"

void fit_to_aspect(int32_t width, int32_t height, int32_t* box_width, int32_t* box_height) {
  const double rx = static_cast<double>(width) / static_cast<double>(*box_width);
  const double ry = static_cast<double>(height) / static_cast<double>(*box_height);
  // A 400x200 picture in a 100x100 box gives rx 4 and ry 2, so the height becomes 200 / 4 = 50;
  // equal ratios change nothing.
  if (rx < ry) {
    *box_width = static_cast<int32_t>(static_cast<double>(width) / ry);
  } else if (rx > ry) {
    *box_height = static_cast<int32_t>(static_cast<double>(height) / rx);
  }
}
