// What one conversion is asked to make, as one value: the window reads its gadgets into it
// at Convert, the command line fills it from its options, the batch carries it to every
// picture, and the job hands the writers the part that is theirs.
#pragma once

#include <cstdint>

#include "convert/write_picture.h"
#include "scale/scale.h"

struct ConversionSettings {
  PictureFormat format = PictureFormat::IFF;  // the window's format pop-up starts on IFF
  // The size request: the box the scale driver fits the picture's proportions into.
  int32_t width = 0;
  int32_t height = 0;
  ScaleQuality scale = ScaleQuality::Photos;  // status_scale's start value
  // Each format's own options (convert/write_picture.h), passed to the writers as they are.
  FormatOptions encoding;
};
