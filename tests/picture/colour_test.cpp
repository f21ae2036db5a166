// Colour profiles through LittleCMS: a profile of tables alone (the kind Qt's colour code
// could not use), a grey profile, sRGB's own profile changing nothing, each against
// LittleCMS's conversion of the same decoded pixels (Pillow's ImageCms).
#include <QColorSpace>
#include <QImage>

#include <cstring>

#include "picture/colour.h"
#include "reference.h"

using namespace fixtures;

namespace {

TEST(Colour, EmbeddedProfilesGiveTheReferencePixels) {
  for (const char* name : {"lut-profile-jpeg.jpg", "lut-profile.png", "grey-profile.png"}) {
    SCOPED_TRACE(name);
    const Reference ref = reference("icc", name);
    const Decoded d = decode(ref.file);
    ASSERT_TRUE(d.ok) << d.reason;
    ASSERT_EQ(d.pixels.size(), ref.pixels.size());
    EXPECT_LE(max_difference(d.pixels, ref.pixels), 2)
        << "ours:      " << describe(d.pixels) << "\nreference: " << describe(ref.pixels);
  }
}

TEST(Colour, SrgbsOwnProfileChangesNoPixel) {
  QImage image(static_cast<int>(kW), static_cast<int>(kH), QImage::Format_RGB32);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      image.setPixel(static_cast<int>(x), static_cast<int>(y), qRgb(p.r, p.g, p.b));
    }
  image.setColorSpace(QColorSpace(QColorSpace::SRgb));
  const QByteArray icc = image.colorSpace().iccProfile();
  ASSERT_FALSE(icc.isEmpty());
  BitMapPtr bitmap = AllocBitMap(kW, kH, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  ASSERT_TRUE(bitmap);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      std::memcpy(bitmap->row(y) + x * 3, &p, 3);
    }
  convert_bitmap_to_srgb(bitmap.get(), {reinterpret_cast<const uint8_t*>(icc.constData()), static_cast<std::size_t>(icc.size())});
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      EXPECT_EQ(std::memcmp(bitmap->row(y) + x * 3, &p, 3), 0) << x << ", " << y;
    }
}

TEST(Colour, BrokenAndMismatchedProfilesLeaveThePixels) {
  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
  for (const ColourLayout layout : {ColourLayout::Rgb8, ColourLayout::Cmyk8}) {
    EXPECT_FALSE(profile_fits(junk, layout));
  }
  const uint8_t rgb[3] = {10, 200, 30};
  uint8_t out[3] = {0, 0, 0};
  convert_to_srgb({ColourLayout::Rgb8, junk}, rgb, 3, out, 3, 1, 1);
  EXPECT_EQ(std::memcmp(rgb, out, 3), 0);
}

}  // namespace
