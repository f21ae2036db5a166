// Colour profiles through LittleCMS: a profile of tables alone (the kind Qt's colour code
// could not use), a grey profile, sRGB's own profile changing nothing, each against
// LittleCMS's conversion of the same decoded pixels (Pillow's ImageCms).
#include <QBuffer>
#include <QColorSpace>
#include <QImage>

#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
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

TEST(Colour, MatrixProfilesConvertAsLittleCmsDoes) {
  // Every 8-bit colour on a fine grid, through wide.icc (a matrix profile) here and by
  // LittleCMS's own transform.
  const std::vector<uint8_t> icc = read_file(data_path(".", "wide.icc"));
  std::vector<uint8_t> grid;
  for (int r = 0; r < 256; r += 5)
    for (int g = 0; g < 256; g += 5)
      for (int b = 0; b < 256; b += 5) grid.insert(grid.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  const auto pixels = static_cast<uint32_t>(grid.size() / 3);
  std::vector<uint8_t> ours(grid.size()), theirs(grid.size());
  convert_to_srgb({ColourLayout::Rgb8, icc}, grid.data(), grid.size(), ours.data(), ours.size(), pixels, 1);
  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  cmsDoTransform(t, grid.data(), theirs.data(), pixels);
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(in);
  int worst = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) worst = std::max(worst, std::abs(int{ours[i]} - int{theirs[i]}));
  EXPECT_LE(worst, 1);
  EXPECT_NE(ours, grid);
}

TEST(Colour, ALargePictureIsConvertedWhileItDecodes) {
  // Bands of rows are converted on other threads as the decoder goes: the same pixels as
  // the whole bitmap converted afterwards, for PNG and JPEG.
  const std::vector<uint8_t> icc = read_file(data_path(".", "wide.icc"));
  QImage image(1500, 1001, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
  for (const char* format : {"PNG", "JPEG"}) {
    SCOPED_TRACE(format);
    QImage plain = image;
    QByteArray without, with;
    QBuffer a(&without), b(&with);
    a.open(QIODevice::WriteOnly), b.open(QIODevice::WriteOnly);
    ASSERT_TRUE(plain.save(&a, format, 95));
    plain.setColorSpace(QColorSpace::fromIccProfile(QByteArray(reinterpret_cast<const char*>(icc.data()),
                                                               static_cast<qsizetype>(icc.size()))));
    ASSERT_TRUE(plain.colorSpace().isValid());
    ASSERT_TRUE(plain.save(&b, format, 95));
    auto bytes = [](const QByteArray& q) { return std::vector<uint8_t>(q.begin(), q.end()); };
    Decoded expected = decode(bytes(without));
    ASSERT_TRUE(expected.ok) << expected.reason;
    convert_bitmap_to_srgb(expected.picture.bitmap.get(), icc);
    const Decoded d = decode(bytes(with));
    ASSERT_TRUE(d.ok) << d.reason;
    const BitMap& want = *expected.picture.bitmap;
    const BitMap& got = *d.picture.bitmap;
    ASSERT_EQ(got.height, want.height);
    for (uint32_t y = 0; y < got.height; ++y)
      ASSERT_EQ(std::memcmp(got.row(y), want.row(y), std::size_t{got.width} * 3), 0) << "row " << y;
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
