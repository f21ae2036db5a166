// Fitting a box to a picture's proportions, shared by the scale driver and the preview.
#pragma once

#include <cstdint>

// Shrinks one side of the box (box_width x box_height, both above 0) so that it has the
// proportions of width x height (both above 0): the side whose ratio to the picture is the
// larger is kept, the other becomes the picture's side divided by that ratio, truncated. A
// fitted side may come out 0 for an extreme aspect ratio; callers decide what that means.
void fit_to_aspect(int32_t width, int32_t height, int32_t* box_width, int32_t* box_height);
