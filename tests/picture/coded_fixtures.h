// The committed fixtures made by data/make-fixtures.sh, and the pictures they must decode
// to, computed here from the sources' definition rather than by any decoder.
#pragma once

#include <QByteArray>
#include <QColorSpace>
#include <QColorTransform>
#include <QImage>

#include <string>
#include <vector>

#include "fixtures.h"

namespace fixtures {

inline std::vector<uint8_t> data_file(const std::string& name) {
  std::vector<uint8_t> bytes = read_file(std::string(PICARELLO_SOURCE_DIR) + "/tests/picture/data/" + name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

inline uint8_t source_alpha(uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 37 + y * 71) % 256); }

// The alpha source over white.
inline std::vector<Rgb> alpha_7x5_over_white() {
  std::vector<Rgb> v;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      const uint8_t a = source_alpha(x, y);
      v.push_back({over_white_ref(p.r, a), over_white_ref(p.g, a), over_white_ref(p.b, a)});
    }
  return v;
}

// The 7 x 5 picture taken as colours of the given space, in sRGB.
inline std::vector<Rgb> picture_7x5_in_srgb(const QColorSpace& space) {
  EXPECT_TRUE(space.isValid());
  QImage image(kW, kH, QImage::Format_RGB32);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      image.setPixel(static_cast<int>(x), static_cast<int>(y), qRgb(p.r, p.g, p.b));
    }
  image.applyColorTransform(space.transformationToColorSpace(QColorSpace::SRgb));
  std::vector<Rgb> v;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const QRgb c = image.pixel(static_cast<int>(x), static_cast<int>(y));
      v.push_back({static_cast<uint8_t>(qRed(c)), static_cast<uint8_t>(qGreen(c)), static_cast<uint8_t>(qBlue(c))});
    }
  return v;
}

// The 7 x 5 picture taken as data/wide.icc colours, in sRGB.
inline std::vector<Rgb> wide_7x5_in_srgb() {
  const std::vector<uint8_t> icc = data_file("wide.icc");
  return picture_7x5_in_srgb(QColorSpace::fromIccProfile(
      QByteArray(reinterpret_cast<const char*>(icc.data()), static_cast<qsizetype>(icc.size()))));
}

// The 7 x 5 picture turned a quarter clockwise: 5 x 7.
inline std::vector<Rgb> turned_7x5_clockwise() {
  std::vector<Rgb> v;
  for (uint32_t y = 0; y < kW; ++y)
    for (uint32_t x = 0; x < kH; ++x) v.push_back(pixel(y, kH - 1 - x));
  return v;
}

}  // namespace fixtures
