// JPEG decoder (libjpeg-turbo): baseline, progressive, greyscale, YCbCr, RGB, CMYK and YCCK.
// Adobe CMYK files store inverted inks; files without the Adobe marker plain ones. EXIF
// orientation is applied and an APP2 ICC profile converted to sRGB. Data that ends early or
// is corrupt inside the entropy-coded segments (libjpeg only warns) is damaged data; more
// than 1000 progressive scans are refused as a bomb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

bool read_jpeg(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes);
