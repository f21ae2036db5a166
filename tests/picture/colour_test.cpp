// Colour profiles through LittleCMS: a profile of tables alone (the kind Qt's colour code
// could not use), a grey profile, a CMYK JPEG's own printer profile, sRGB's own profile
// changing nothing, each against LittleCMS's conversion of the same file (Pillow's ImageCms,
// jpgicc); matrix and grey profiles, which run on tables of their own, against LittleCMS's
// transform.
#include <QBuffer>
#include <QColorSpace>
#include <QImage>

#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>

#include "picture/colour.h"
#include "reference.h"

using namespace fixtures;

namespace {

// Each name picks a picture whose profile kind takes a different route, and reference() supplies
// both the file to decode and the pixels expected of it. The ASSERTs on success and size come
// first because the comparison after them needs two pixel lists of equal length. Up to 2 levels of
// difference in a channel are accepted.
TEST(Colour, EmbeddedProfilesGiveTheReferencePixels) {
  for (const char* name : {"lut-profile-jpeg.jpg", "lut-profile.png", "grey-profile.png", "cmyk8-profile.jpg"}) {
    SCOPED_TRACE(name);
    const Reference ref = reference("icc", name);
    const Decoded d = decode(ref.file);
    ASSERT_TRUE(d.ok) << d.reason;
    ASSERT_EQ(d.pixels.size(), ref.pixels.size());
    EXPECT_LE(max_difference(d.pixels, ref.pixels), 2)
        << "ours:      " << describe(d.pixels) << "\nreference: " << describe(ref.pixels);
  }
}

// A matrix/TRC profile made by LittleCMS, as a file would embed it.
struct MadeProfile {
  // The curves are borrowed: several channels and profiles may point at the same one, so the test
  // that built them frees them, not this struct.
  const char* name;
  cmsCIExyY white;
  cmsCIExyYTRIPLE primaries;
  cmsToneCurve* curves[3];
};

// Takes over the handle and closes it, so a caller can pass a freshly created profile straight in
// and must not use it afterwards. The first save has no buffer and only reports the size; the
// second fills a buffer of that size.
std::vector<uint8_t> save_profile(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  cmsCloseProfile(p);
  return bytes;
}

// The yardstick for convert_to_srgb: LittleCMS's own transform to its built-in sRGB, with
// perceptual intent and no flags. The format describes the input only (three bytes a pixel for
// TYPE_RGB_8, one for TYPE_GRAY_8); the output is always three bytes a pixel.
std::vector<uint8_t> little_cms(const std::vector<uint8_t>& icc, cmsUInt32Number format, const uint8_t* in,
                                uint32_t pixels) {
  cmsHPROFILE from = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(from, format, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  std::vector<uint8_t> out(std::size_t{pixels} * 3);
  cmsDoTransform(t, in, out.data(), pixels);
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(from);
  return out;
}

TEST(Colour, MatrixProfilesConvertAsLittleCmsDoes) {
  // Every 8-bit colour of a 65^3 grid (0, 4, ..., 252, 255) through display and editing
  // profiles of each kind of curve, by each kernel this processor has, within a level of LittleCMS's own
  // transform; one row of them all, so that the last pixels fall short of a whole block.
  const double srgb_curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  // Type 4 takes its numbers in the order g, a, b, c, d and gives (a*x + b)^g from d upward and
  // c*x below. Here the straight part ends at x = 0.081 with 0.081 / 4.5 = 0.018, which is about
  // where the power part starts.
  const double rec709_curve[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
  std::vector<uint16_t> table(1024);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double x = static_cast<double>(i) / (table.size() - 1);
    // The weights 0.8 and 0.2 add up to one, so the table runs from exactly 0 to exactly 65535 and
    // rises throughout. It is a mix of two powers, so no single gamma describes it.
    table[i] = static_cast<uint16_t>(std::lround(65535 * (0.8 * x * x + 0.2 * x * x * x * x)));
  }
  cmsToneCurve* srgb = cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
  cmsToneCurve* rec709 = cmsBuildParametricToneCurve(nullptr, 4, rec709_curve);
  // 563 / 256 is 2.19921875, slightly below a plain 2.2.
  cmsToneCurve* adobe = cmsBuildGamma(nullptr, 563.0 / 256);
  cmsToneCurve* g18 = cmsBuildGamma(nullptr, 1.8);
  cmsToneCurve* g26 = cmsBuildGamma(nullptr, 2.6);
  cmsToneCurve* tabulated = cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data());
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0}, d50 = {0.3457, 0.3585, 1.0};
  const cmsCIExyYTRIPLE p3 = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const cmsCIExyYTRIPLE adobe_rgb = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  const cmsCIExyYTRIPLE prophoto = {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}};
  const cmsCIExyYTRIPLE rec2020 = {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
  const MadeProfile profiles[] = {
      {"Display P3", d65, p3, {srgb, srgb, srgb}},
      {"Adobe RGB", d65, adobe_rgb, {adobe, adobe, adobe}},
      {"ProPhoto, gamma 1.8", d50, prophoto, {g18, g18, g18}},
      {"Rec. 2020, Rec. 709's parametric curve", d65, rec2020, {rec709, rec709, rec709}},
      // A curve of its own for each channel catches channels mixed up.
      {"tabulated, 1.8 and 2.6 curves", d65, rec2020, {tabulated, g18, g26}},
  };
  std::vector<uint8_t> grid;
  std::vector<int> levels;
  for (int v = 0; v < 256; v += 4) levels.push_back(v);
  // 255 is no multiple of 4, so the loop stops at 252 and full intensity has to be added by hand.
  // That makes 65 levels, hence 274,625 pixels.
  levels.push_back(255);
  for (int r : levels)
    for (int g : levels)
      for (int b : levels) grid.insert(grid.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  const auto pixels = static_cast<uint32_t>(grid.size() / 3);
  for (const MadeProfile& made : profiles) {
    // The cast only satisfies LittleCMS's parameter type. The new profile holds copies of the
    // curves, so save_profile may close it while the originals serve the next profile.
    const std::vector<uint8_t> icc =
        save_profile(cmsCreateRGBProfile(&made.white, &made.primaries, const_cast<cmsToneCurve**>(made.curves)));
    const std::vector<uint8_t> theirs = little_cms(icc, TYPE_RGB_8, grid.data(), pixels);
    // Without this check the comparison below could pass simply because LittleCMS had done the
    // conversion itself.
    EXPECT_TRUE(colour_fast_path({ColourLayout::Rgb8, icc})) << made.name;
    for (const ColourKernels kernels : {ColourKernels::Widest, ColourKernels::Portable}) {
      SCOPED_TRACE(std::string(made.name) + ", kernels " + std::to_string(static_cast<int>(kernels)));
      // The choice outlasts this call, so the widest kernels are put back after the loop for the
      // tests that follow.
      use_colour_kernels(kernels);
      std::vector<uint8_t> ours = grid;  // in place, as the readers convert
      // One row holds all the pixels, so the stride is the size of the whole buffer.
      convert_to_srgb({ColourLayout::Rgb8, icc}, ours.data(), ours.size(), ours.data(), ours.size(), pixels, 1);
      int worst = 0;
      std::size_t off = 0;
      for (std::size_t i = 0; i < grid.size(); ++i) {
        const int d = std::abs(int{ours[i]} - int{theirs[i]});
        worst = std::max(worst, d);
        off += d != 0;
      }
      EXPECT_LE(worst, 1);
      // The grid has 823,875 channel values, so fewer than 41,193 of them may differ, even by the
      // single level allowed above.
      EXPECT_LT(off, grid.size() / 20) << "values a level off";
    }
    use_colour_kernels(ColourKernels::Widest);
  }
  // Each curve is freed once, however many channels shared it.
  for (cmsToneCurve* c : {srgb, rec709, adobe, g18, g26, tabulated}) cmsFreeToneCurve(c);
}

// Colorants far outside any real gamut (they still add up to the white point), so that the
// matrix to sRGB holds numbers near ten: sums past what the tables of the portable kernel
// can hold go to LittleCMS itself, by every kernel.
TEST(Colour, AMatrixTooWideForTheTablesConvertsAsLittleCmsDoes) {
  const cmsCIExyY white = {0.3457, 0.3585, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE made = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  // The columns add up to D50: X is 4.0 - 3.1 + 0.0642 = 0.9642, Y is 0.5 + 0.4 + 0.1 = 1.0 and Z
  // is 0.1 + 0.7249 = 0.8249. Change one colorant and another must make up for it, or white moves.
  const cmsCIEXYZ red = {4.0, 0.5, 0.0}, green = {-3.1, 0.4, 0.1}, blue = {0.0642, 0.1, 0.7249};
  // These replace the colorants that LittleCMS worked out from the ordinary primaries above, which
  // serve only to get a complete profile. They must be written before save_profile closes the
  // handle.
  cmsWriteTag(made, cmsSigRedColorantTag, &red);
  cmsWriteTag(made, cmsSigGreenColorantTag, &green);
  cmsWriteTag(made, cmsSigBlueColorantTag, &blue);
  const std::vector<uint8_t> icc = save_profile(made);
  std::vector<uint8_t> grid;
  // Steps of 17 reach 255 exactly: 16 levels a channel, 4,096 pixels.
  for (int r = 0; r < 256; r += 17)
    for (int g = 0; g < 256; g += 17)
      for (int b = 0; b < 256; b += 17) grid.insert(grid.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  const auto pixels = static_cast<uint32_t>(grid.size() / 3);
  EXPECT_FALSE(colour_fast_path({ColourLayout::Rgb8, icc}));
  for (const ColourKernels kernels : {ColourKernels::Widest, ColourKernels::Portable}) {
    use_colour_kernels(kernels);
    std::vector<uint8_t> ours = grid;
    convert_to_srgb({ColourLayout::Rgb8, icc}, ours.data(), ours.size(), ours.data(), ours.size(), pixels, 1);
    // Equality is exact here, with no level of tolerance, since both sides are LittleCMS's work.
    EXPECT_EQ(ours, little_cms(icc, TYPE_RGB_8, grid.data(), pixels));
  }
  use_colour_kernels(ColourKernels::Widest);
}

TEST(Colour, GreyProfilesGiveLittleCmsResults) {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 1.8);
  const std::vector<uint8_t> icc = save_profile(cmsCreateGrayProfile(cmsD50_xyY(), gamma));
  cmsFreeToneCurve(gamma);
  std::vector<uint8_t> grey(256);
  // Descending values make position and value differ, so index 128 holds grey 127.
  for (int v = 0; v < 256; ++v) grey[v] = static_cast<uint8_t>(255 - v);
  std::vector<uint8_t> ours(256 * 3);
  EXPECT_TRUE(colour_fast_path({ColourLayout::Grey8, icc}));
  convert_to_srgb({ColourLayout::Grey8, icc}, grey.data(), 256, ours.data(), ours.size(), 256, 1);
  EXPECT_EQ(ours, little_cms(icc, TYPE_GRAY_8, grey.data(), 256));
  // Guards against a conversion that merely copies grey into three channels: input 127 has to
  // change under a gamma of 1.8.
  EXPECT_NE(ours[3 * 128], 127);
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
    // Setting the colour space tags the image without touching its pixels, so the two files carry
    // the same picture and differ in the embedded profile. That is why even the lossy JPEG can be
    // compared byte for byte.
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
    // Only width * 3 bytes of each row are compared, leaving out anything a row may hold beyond
    // its pixels.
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
      // Copying three bytes relies on Rgb being laid out as r, g, b without padding, in the
      // bitmap's own channel order.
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
  // Thirteen bytes, far short of the 128-byte header every ICC profile begins with.
  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
  for (const ColourLayout layout : {ColourLayout::Rgb8, ColourLayout::Cmyk8}) {
    EXPECT_FALSE(profile_fits(junk, layout));
  }
  const uint8_t rgb[3] = {10, 200, 30};
  // Starts out different from the input, so the match below shows that the pixels were copied
  // across, not that nothing was written.
  uint8_t out[3] = {0, 0, 0};
  convert_to_srgb({ColourLayout::Rgb8, junk}, rgb, 3, out, 3, 1, 1);
  EXPECT_EQ(std::memcmp(rgb, out, 3), 0);
}

}  // namespace
