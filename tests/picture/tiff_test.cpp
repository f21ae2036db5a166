// TIFF through libtiff: the layouts Qt's reader refused or misread, each against
// ImageMagick's decode of the same file (through LittleCMS where a profile applies), and a
// camera's maker named in a grey TIFF that is no camera raw file.
#include "picture/formats/tiff_reader.h"
#include "reference.h"

using namespace fixtures;

namespace {

TEST(Tiff, EveryLayoutGivesTheReferencePixels) {
  const struct {
    const char* name;
    int tolerance;  // 8-bit data within 1, through a profile or JPEG within 2
  } table[] = {
      {"rgb2.tif", 1},          {"rgb4.tif", 1},           {"rgb10.tif", 1},
      {"rgb12.tif", 1},         {"rgb14.tif", 1},          {"rgb24.tif", 1},
      {"rgb32.tif", 1},         {"rgb-float32.tif", 1},    {"grey-float32.tif", 1},
      {"grey12.tif", 1},        {"rgb16-planar.tif", 1},   {"rgb16-planar-tiled.tif", 1},
      {"rgba16.tif", 1},        {"rgba16-tiled.tif", 1},   {"rgb8-tiled16.tif", 1},
      {"grey-min-is-white.tif", 1}, {"palette4.tif", 1},   {"ycbcr-jpeg.tif", 2},
      {"grey16-camera-make.tif", 1}, {"cmyk16.tif", 2},    {"cmyk8-jpeg.tif", 2},
      {"rgb8-wide-icc.tif", 2},  {"lab8.tif", 1},         {"unusual-tag-types.tif", 0},
      {"cmyk8-profile.tif", 2},  {"rgb-half.tif", 1},      {"grey-half.tif", 1},      {"grey-half-extremes.tif", 0},
      {"ycbcr-subsampled.tif", 1},  // libtiff's RGBA interface
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Reference ref = reference("tiff", row.name);
    Decoded d;
    const std::string printed = stderr_of([&] { d = decode(ref.file); });
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.pixels.size(), ref.pixels.size());
    EXPECT_LE(max_difference(d.pixels, ref.pixels), row.tolerance)
        << "ours:      " << describe(d.pixels) << "\nreference: " << describe(ref.pixels);
    EXPECT_EQ(printed, "");
  }
}

// A little-endian TIFF of the 7 x 5 picture through a palette of 65536 colours, its colours
// at indices far apart (its colour map alone is 384 KiB, so it is made here).
std::vector<uint8_t> palette16_tiff() {
  std::vector<uint8_t> f = {'I', 'I', 42, 0};
  auto u16 = [&](uint32_t v) { f.insert(f.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const std::vector<Rgb> picture = picture_7x5();
  const uint32_t pixels_at = 8, map_at = pixels_at + kW * kH * 2, ifd_at = map_at + 3 * 65536 * 2;
  u32(ifd_at);
  std::vector<uint16_t> map(3 * 65536);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    const uint32_t index = 300 + static_cast<uint32_t>(i) * 701;
    u16(index);
    map[index] = picture[i].r * 257, map[65536 + index] = picture[i].g * 257, map[131072 + index] = picture[i].b * 257;
  }
  for (uint16_t v : map) u16(v);
  const uint32_t entries[][4] = {{256, 3, 1, kW}, {257, 3, 1, kH}, {258, 3, 1, 16}, {259, 3, 1, 1},
                                 {262, 3, 1, 3}, {273, 4, 1, pixels_at}, {277, 3, 1, 1}, {278, 3, 1, kH},
                                 {279, 4, 1, kW * kH * 2}, {320, 3, 3 * 65536, map_at}};
  u16(static_cast<uint32_t>(std::size(entries)));
  for (const auto& e : entries) {
    u16(e[0]), u16(e[1]), u32(e[2]);
    if (e[1] == 3 && e[2] == 1) {
      u16(e[3]), u16(0);
    } else {
      u32(e[3]);
    }
  }
  u32(0);
  return f;
}

TEST(Tiff, PaletteIndicesOf16BitsPickTheirColours) {
  const Decoded d = decode(palette16_tiff());
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.pixels, picture_7x5()) << describe(d.pixels);
  EXPECT_TRUE(d.picture.cregs.empty());  // too many to hand on as a colour table
}

TEST(Tiff, TheChildAndThisThreadDecodeAlike) {
  for (const char* name : {"cmyk16.tif", "rgb16-planar-tiled.tif", "grey-alpha8-orientation6-planar.tif"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = reference("tiff", name).file;
    const Decoded here = decode_with(decode_tiff_here, file);
    const Decoded child = decode_with(read_tiff, file);
    ASSERT_TRUE(here.ok && child.ok) << here.reason << child.reason;
    EXPECT_EQ(here.pixels, child.pixels);
  }
}

TEST(Tiff, CutAndBrokenFilesAreRefusedQuietly) {
  const std::vector<uint8_t> file = reference("tiff", "rgb16-planar-tiled.tif").file;
  // Cut anywhere before its directory (at the end here), a file loses its pixels too.
  const std::size_t directory = file[4] | file[5] << 8 | file[6] << 16 | std::size_t{file[7]} << 24;
  ASSERT_LT(directory, file.size());
  for (std::size_t size = 8; size < directory + 20; size += 23) {
    SCOPED_TRACE(size);
    Decoded d;
    const std::string printed = stderr_of([&] { d = decode_with(decode_tiff_here, cut(file, size)); });
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.reason.empty());
    EXPECT_EQ(printed, "");
  }
  const Decoded small = decode_with(decode_tiff_here, file, 13 * 7 * 4 - 1);
  EXPECT_EQ(small.reason, "too large: 13 x 7");
}

}  // namespace
