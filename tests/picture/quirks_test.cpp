// Files other readers take one way and Qt's readers another: BMPs with the 52- and 56-byte
// headers and 16-bit pixels, PNM headers with comments and plain PBM pixels run together,
// grey TIFFs with alpha, GIF codes outside the code table, WebP's EXIF orientation. Each through the dispatch by content, against ImageMagick's or netpbm's decode.
#include <algorithm>
#include <cstring>

#include "base/stop_request.h"
#include "picture/formats/qt_quirks.h"
#include "picture/formats/tiff_reader.h"
#include "reference.h"

using namespace fixtures;

namespace {

// The TIFF reader alone, as the decoders' shared checks expect it.
bool decode_grey_alpha_tiff(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                            std::size_t limit) {
  return read_tiff(data, out, reason, limit);
}

TEST(Quirks, FilesQtAloneReadsOtherwiseGiveTheReferencePixels) {
  const struct {
    const char* folder;
    const char* name;
    int tolerance;  // 16-bit and premultiplied samples are rounded on the way
  } table[] = {
      {"bmp", "v3-alpha-mask.bmp", 0},
      {"bmp", "v2-rgb-masks.bmp", 0},
      {"bmp", "v3-rgb-masks-unused.bmp", 0},
      // 5- and 6-bit channels scaled by rounding (31 -> 255), not by Qt's shift (31 -> 248).
      {"bmp", "v3-rgb565.bmp", 1},
      {"bmp", "v1-rgb555.bmp", 1},
      {"pnm", "p6-comments.ppm", 0},
      {"pnm", "p5-maxval-1000-comment.pgm", 1},
      {"pnm", "p2-comments.pgm", 0},
      {"pnm", "p1-comments.pbm", 0},
      {"pnm", "p1-packed.pbm", 0},  // pixels without white space between them
      {"gif", "full-table-no-clear.gif", 0},
      {"tiff", "grey-alpha8-contig.tif", 0},
      {"tiff", "grey-alpha8-planar.tif", 0},
      {"tiff", "grey-alpha16-mm-contig.tif", 1},
      {"tiff", "grey-alpha16-mm-planar.tif", 1},
      {"tiff", "grey-premultiplied8-contig.tif", 2},
      {"tiff", "grey-premultiplied8-planar.tif", 2},
      {"tiff", "grey-alpha8-orientation6-planar.tif", 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Reference ref = reference(row.folder, row.name);
    Decoded d;
    const std::string printed = stderr_of([&] { d = decode(ref.file); });
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.pixels.size(), ref.pixels.size());
    EXPECT_LE(max_difference(d.pixels, ref.pixels), row.tolerance)
        << "ours:      " << describe(d.pixels) << "\nreference: " << describe(ref.pixels);
    EXPECT_EQ(printed, "");
  }
}

TEST(Quirks, TransparentGreyTiffPixelsAreWhite) {
  // The fault as it showed: the fully transparent first pixel came out black.
  for (const char* name : {"grey-alpha8-planar.tif", "grey-alpha16-mm-planar.tif"}) {
    const Decoded d = decode(reference("tiff", name).file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(describe({d.pixels[0]}), describe({{255, 255, 255}})) << name;
  }
}

TEST(Quirks, GifCodesOutsideTheTableAreDamaged) {
  const struct {
    const char* name;
    const char* reason;
  } table[] = {
      {"code-not-in-table-after-clear.gif", "damaged data: GIF code 6 is not in the code table (6 entries)"},
      {"code-beyond-next-entry.gif", "damaged data: GIF code 15 is not in the code table (8 entries)"},
      // Qt's reader showed it as a blank picture.
      {"min-code-size-12.gif", "damaged data: GIF LZW minimum code size 12"},
  };
  for (const auto& row : table) {
    const Decoded d = decode(read_file(data_path("gif", row.name)));
    EXPECT_FALSE(d.ok) << row.name;
    EXPECT_EQ(d.reason, row.reason);
  }
  // The scan stops at the end code and at the data's end, whatever follows.
  std::string reason;
  EXPECT_TRUE(gif_codes_in_table(reference("gif", "full-table-no-clear.gif").file, &reason)) << reason;
  const std::vector<uint8_t> beyond = read_file(data_path("gif", "code-beyond-next-entry.gif"));
  for (std::size_t size = 0; size < beyond.size(); ++size)
    (void)gif_codes_in_table(cut(beyond, size), &reason);
}

TEST(Quirks, WebpExifOrientationTurnsThePictureUpright) {
  const Reference ref = reference("webp", "exif-orientation.webp");
  const Decoded upright = decode(ref.file);
  ASSERT_TRUE(upright.ok) << upright.reason;
  ASSERT_EQ(max_difference(upright.pixels, ref.pixels), 0);
  const uint32_t w = upright.picture.width, h = upright.picture.height;
  // Where displayed pixel (X, Y) comes from in the stored picture.
  const auto source_of = [&](int o, uint32_t X, uint32_t Y) -> std::pair<uint32_t, uint32_t> {
    switch (o) {
      case 2: return {w - 1 - X, Y};
      case 3: return {w - 1 - X, h - 1 - Y};
      case 4: return {X, h - 1 - Y};
      case 5: return {Y, X};
      case 6: return {Y, h - 1 - X};
      case 7: return {w - 1 - Y, h - 1 - X};
      case 8: return {w - 1 - Y, X};
      default: return {X, Y};
    }
  };
  // The orientation entry, big-endian: tag 0x0112, SHORT, one value.
  static constexpr uint8_t kTag[] = {0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01};
  const auto at = std::search(ref.file.begin(), ref.file.end(), std::begin(kTag), std::end(kTag));
  ASSERT_NE(at, ref.file.end());
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    std::vector<uint8_t> file = ref.file;
    file[static_cast<std::size_t>(at - ref.file.begin()) + 9] = static_cast<uint8_t>(o);
    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << d.reason;
    ASSERT_EQ(d.picture.width, o >= 5 ? h : w);
    std::vector<Rgb> expected;
    for (uint32_t Y = 0; Y < d.picture.height; ++Y)
      for (uint32_t X = 0; X < d.picture.width; ++X) {
        const auto [sx, sy] = source_of(o, X, Y);
        expected.push_back(upright.pixels[sy * w + sx]);
      }
    EXPECT_EQ(d.pixels, expected);
  }
}

TEST(Quirks, OnlyFilesThatNeedItAreRewritten) {
  std::vector<uint8_t> out;
  auto bytes = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
  // A header without comments goes to Qt as it is.
  EXPECT_FALSE(rewrite_for_qt(bytes("P6 1 1 255\n\x01\x02\x03"), &out));
  // The maximum value ended by a comment: the pixels start after its line.
  ASSERT_TRUE(rewrite_for_qt(bytes("P6#c\n1 1 255#x\n\x01\x02\x03"), &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "P6\n1 1\n255\n\x01\x02\x03");
  // Headers cut inside a comment or before a number are left for Qt's reader to refuse.
  for (const char* text : {"P6#c", "P6#c\n1 1 255#x", "P5 #c\n3", "P5 #c\n3 x 255\n"}) {
    EXPECT_FALSE(rewrite_for_qt(bytes(text), &out)) << text;
    const Decoded d = decode(bytes(text));
    EXPECT_FALSE(d.ok) << text;
  }
  // A BMP whose pixels would start inside its header is not moved.
  std::vector<uint8_t> bmp = reference("bmp", "v3-alpha-mask.bmp").file;
  bmp[10] = 20;
  EXPECT_FALSE(rewrite_for_qt(bmp, &out));
  EXPECT_FALSE(rewrite_for_qt(cut(bmp, 40), &out));
}

TEST(Quirks, BrokenGreyAlphaTiffsAreRefusedQuietly) {
  const std::vector<uint8_t> file = reference("tiff", "grey-alpha8-planar.tif").file;
  ASSERT_TRUE(decode_with(decode_grey_alpha_tiff, file).ok);
  const std::size_t ifd = file[4] | file[5] << 8;
  const std::size_t entries = file[ifd] | file[ifd + 1] << 8;
  auto entry = [&](std::vector<uint8_t>& f, int tag) -> uint8_t* {
    for (std::size_t i = 0; i < entries; ++i)
      if ((f[ifd + 2 + 12 * i] | f[ifd + 3 + 12 * i] << 8) == tag) return &f[ifd + 2 + 12 * i];
    return nullptr;
  };
  // An extra sample that is not alpha is ignored: the grey as it is.
  std::vector<uint8_t> unspecified = file;
  entry(unspecified, 338)[8] = 0;
  const Decoded opaque = decode_with(decode_grey_alpha_tiff, unspecified);
  ASSERT_TRUE(opaque.ok) << opaque.reason;
  EXPECT_EQ(describe({opaque.pixels[0]}), describe({{88, 88, 88}}));  // Pillow's grey of (200, 30, 90)
  // The pixels sit before the directory: any cut loses the directory or the pixels.
  for (std::size_t size = 0; size < file.size(); size += 7) {
    SCOPED_TRACE(size);
    Decoded d;
    const std::string printed = stderr_of([&] { d = decode(cut(file, size)); });
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(printed, "");
  }
  // A plane that starts past the end of the file: libtiff's words do not reach the reason.
  std::vector<uint8_t> moved = file;
  const uint8_t* offsets = entry(moved, 273);  // StripOffsets, out of line
  moved[(offsets[8] | offsets[9] << 8) + 1] = 0x40;
  Decoded d;
  const std::string printed = stderr_of([&] { d = decode_with(decode_grey_alpha_tiff, moved); });
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "damaged data: the TIFF data cannot be read");
  EXPECT_EQ(printed, "");
  // Sides beyond the limit are refused before anything is allocated.
  d = decode_with(decode_grey_alpha_tiff, file, 13 * 7 * 4 - 1);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "too large: 13 x 7");
}

TEST(Quirks, AStopRequestEndsAGreyAlphaTiffRead) {
  request_stop(2);
  const Decoded d = decode_with(decode_grey_alpha_tiff, reference("tiff", "grey-alpha8-planar.tif").file);
  clear_stop_request();
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "stopped");
}

}  // namespace
