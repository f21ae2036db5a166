// TIFF through libtiff: the layouts Qt's reader refused or misread, each against
// ImageMagick's decode of the same file (through LittleCMS where a profile applies), and a
// camera's maker named in a grey TIFF that is no camera raw file.
#include "picture/tiff_reader.h"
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
      {"rgb8-wide-icc.tif", 2},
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
