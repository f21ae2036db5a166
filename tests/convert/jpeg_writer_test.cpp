// The JPEG writer: the bytes libjpeg makes of the same pixels and settings plus one comment,
// both paths, every display mode, read back by libjpeg and Qt.
#include "convert/writers/jpeg_writer.h"

#include <cstdlib>
#include <string>

#include "convert/dos_file.h"
#include "convert/row_decoders.h"
#include "tests/convert/fixtures.h"
#include "tests/convert/readers.h"

namespace {

using fixtures::Display;
using fixtures::TempDir;

// Plain libjpeg, to memory, with the writer's settings: what our file must be byte for byte.
std::vector<uint8_t> reference_jpeg(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, int quality,
                                    int smoothing) {
  jpeg_compress_struct cinfo{};
  readers::JpegError err{};
  // The error manager must be in place before jpeg_create_compress, which can already report
  // errors through it.
  cinfo.err = jpeg_std_error(&err.pub);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_create_compress(&cinfo);
  // Starting from a null pointer, libjpeg allocates the buffer itself and grows it as needed. The
  // caller owns it.
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space to be set already, and resets the quality tables and smoothing, so the
  // two settings below must come after it.
  jpeg_set_defaults(&cinfo);
  // TRUE holds the quantisation values to the 255 that a baseline file allows, which matters at
  // low qualities.
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.smoothing_factor = smoothing;
  jpeg_start_compress(&cinfo, TRUE);
  // A marker may be written only after jpeg_start_compress and before the first scanline. The JFIF
  // header is out by then and the tables are not, so the comment lands between them. 19 is the
  // text's length without its closing zero.
  jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>("Dravendel Computers"), 19);
  for (uint32_t y = 0; y < h; ++y) {
    // JSAMPROW is not const, though compression only reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[y * w * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // mem and size are final only after jpeg_finish_compress. Destroying the compressor does not
  // release this buffer, hence the copy and the free.
  std::vector<uint8_t> out(mem, mem + size);
  std::free(mem);
  return out;
}

// The 7 x 5 fixture as packed red, green, blue bytes without row padding: 105 bytes, the layout
// reference_jpeg() indexes with y * w * 3.
std::vector<uint8_t> fixture_rgb() {
  std::vector<uint8_t> rgb;
  for (uint32_t y = 0; y < 5; ++y) {
    for (uint32_t x = 0; x < 7; ++x) {
      const uint32_t v = fixtures::rgb_at(x, y);
      rgb.insert(rgb.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
  }
  return rgb;
}

// The markers before the entropy-coded data, with the COM texts.
std::vector<uint8_t> markers(const std::vector<uint8_t>& file, std::vector<std::string>* comments) {
  std::vector<uint8_t> out;
  // Skips the start marker, which has no length field; from here on pos stands on the 0xFF of a
  // segment.
  std::size_t pos = 2;
  if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) return out;
  out.push_back(0xD8);
  while (pos + 4 <= file.size() && file[pos] == 0xFF) {
    const uint8_t m = file[pos + 1];
    const std::size_t len = std::size_t{file[pos + 2]} << 8 | file[pos + 3];
    out.push_back(m);
    // The length counts its own two bytes but not the marker's, so the text runs from pos + 4 to
    // pos + 2 + len. A 19-byte text has len 21.
    if (m == 0xFE) comments->emplace_back(file.begin() + pos + 4, file.begin() + pos + 2 + len);
    // Compressed data follows the scan header and has no segment lengths, so the walk has to end
    // here.
    if (m == 0xDA) break;
    pos += 2 + len;
  }
  return out;
}

TEST(JpegWriter, TrueColourIsWhatLibjpegMakesOfTheRowsPlusOneComment) {
  TempDir dir;
  const std::string path = dir.file("out.jpg");
  BitMapPtr rgb = fixtures::rgb_picture();
  BitMapPtr argb = fixtures::argb_picture();
  const struct {
    // Includes both ends of the two ranges, 0 and 100, so the accepted limits are tested along
    // with ordinary values.
    int quality, smoothing;
  } settings[] = {{80, 0}, {0, 0}, {100, 0}, {75, 100}, {90, 35}};
  // Both bitmaps are held to the same reference, so the fourth byte of a 32-bit pixel must leave
  // no trace in the file.
  for (const BitMap* bm : {rgb.get(), argb.get()}) {
    for (const auto& s : settings) {
      // Success is 0 here, and failures return the error code itself, the reverse of the HTML and
      // IFF writers. True colour needs no colour map, so null is passed.
      ASSERT_EQ(save_bitmap_as_jpg(path.c_str(), bm, 7, nullptr, s.quality, s.smoothing), 0);
      EXPECT_EQ(fixtures::read_file(path), reference_jpeg(fixture_rgb(), 7, 5, s.quality, s.smoothing))
          << s.quality << "/" << s.smoothing;
    }
  }
}

TEST(JpegWriter, TheWidthArgumentCutsOrPadsWithBlack) {
  TempDir dir;
  const std::string path = dir.file("out.jpg");
  BitMapPtr rgb = fixtures::rgb_picture();
  BitMapPtr argb = fixtures::argb_picture();
  for (const BitMap* bm : {rgb.get(), argb.get()}) {
    for (const uint32_t width : {4u, 9u}) {
      std::vector<uint8_t> pixels;
      for (uint32_t y = 0; y < 5; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          // The padding has to be black in the reference too: the comparison is byte for byte, and
          // a different fill would change the compressed blocks.
          const uint32_t v = x < 7 ? fixtures::rgb_at(x, y) : 0;
          pixels.insert(pixels.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        }
      }
      ASSERT_EQ(save_bitmap_as_jpg(path.c_str(), bm, static_cast<int32_t>(width), nullptr, 90, 10), 0);
      EXPECT_EQ(fixtures::read_file(path), reference_jpeg(pixels, width, 5, 90, 10)) << width;
    }
  }
}

TEST(JpegWriter, TheCommentSitsBetweenTheJfifHeaderAndTheFirstQuantisationTable) {
  TempDir dir;
  const std::string path = dir.file("out.jpg");
  BitMapPtr bm = fixtures::rgb_picture();
  ASSERT_EQ(save_bitmap_as_jpg(path.c_str(), bm.get(), 7, nullptr, 80, 0), 0);
  std::vector<std::string> comments;
  const auto m = markers(fixtures::read_file(path), &comments);
  // Stops the test before the fixed indexes below could read past a short list.
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(m[0], 0xD8);  // SOI
  EXPECT_EQ(m[1], 0xE0);  // APP0 (JFIF)
  EXPECT_EQ(m[2], 0xFE);  // COM
  EXPECT_EQ(m[3], 0xDB);  // DQT
  EXPECT_NE(std::find(m.begin(), m.end(), 0xC0), m.end()) << "baseline frame";
  // Comparing the whole list proves that there is exactly one comment and that no closing zero was
  // stored with it.
  EXPECT_EQ(comments, std::vector<std::string>{"Dravendel Computers"});
}

TEST(JpegWriter, ReadersGetThePictureBackWithinTheLossOfQuality100) {
  TempDir dir;
  const std::string path = dir.file("out.jpg");
  BitMapPtr bm = fixtures::rgb_picture();
  ASSERT_EQ(save_bitmap_as_jpg(path.c_str(), bm.get(), 7, nullptr, 100, 0), 0);
  for (const readers::Pixels& px : {readers::read_jpeg(path), readers::read_qt(path)}) {
    ASSERT_TRUE(px.ok);
    ASSERT_EQ(px.width, 7u);
    ASSERT_EQ(px.height, 5u);
    int total = 0;
    for (uint32_t y = 0; y < 5; ++y) {
      for (uint32_t x = 0; x < 7; ++x) {
        for (int shift : {16, 8, 0}) {
          const int got = (px.at(x, y) >> shift) & 0xFF, want = (fixtures::rgb_at(x, y) >> shift) & 0xFF;
          // Chroma is shared by 2 x 2 pixels, and the fixture's blue climbs 40 a row.
          EXPECT_LE(std::abs(got - want), 40) << x << "," << y << " shift " << shift;
          total += std::abs(got - want);
        }
      }
    }
    // The per-sample limit of 40 is loose, so the mean over the 105 samples has to stay below 12
    // as well.
    EXPECT_LT(total / (7 * 5 * 3), 12);  // a swapped or shifted channel is off by ~100
  }
}

TEST(JpegWriter, PensAreDecodedByTheScreensModeBeforeCompression) {
  TempDir dir;
  const std::string path = dir.file("out.jpg");
  using Decoder = uint8_t* (*)(const uint8_t*, const uint8_t*, uint8_t*, uint16_t);
  const struct {
    const char* what;
    uint32_t depth, mode;
    bool via_viewport;
    Decoder decoder;
    // How many colours the reference takes from the display; the rest of its palette stays black.
    // Half-brite pens derive from the first 32. HAM spends two planes on control bits, leaving 16
    // entries at 6 planes and 64 at 8.
    uint32_t entries;
  } cases[] = {
      {"plain, 5 planes", 5, 0, true, convert_8bit, 32},
      {"EHB, 6 planes: 32 entries", 6, EXTRAHALFBRITE_KEY, true, convert_ehb, 32},
      {"EHB stored in the colour map", 6, EXTRAHALFBRITE_KEY, false, convert_ehb, 32},
      {"HAM, 6 planes: 16 entries", 6, HAM_KEY, true, convert_ham6, 16},
      {"HAM, 8 planes: 64 entries", 8, HAM_KEY | EXTRAHALFBRITE_KEY, false, convert_ham8, 64},
      {"INVALID_ID is plain", 8, INVALID_ID, false, convert_8bit, 256},
  };
  for (const auto& c : cases) {
    Display d(c.mode, c.via_viewport);
    BitMapPtr bm = fixtures::pen_picture(c.depth, [&](uint32_t x, uint32_t y) {
      // Spreads the pens over the whole range of the depth. With 6 planes, pixel (0, 1) gets 71 *
      // 0 + 29 + 5 = 34, above the 32 stored colours, so a plain palette lookup would give black
      // where half-brite wants a dimmed colour.
      return static_cast<uint8_t>((x * 71 + y * 29 + 5) % (1u << c.depth));
    });
    ASSERT_EQ(save_bitmap_as_jpg(path.c_str(), bm.get(), 7, &d.cm, 85, 0), 0) << c.what;
    std::vector<uint8_t> palette(256 * 3, 0);
    for (uint32_t i = 0; i < c.entries; ++i) {
      palette[i * 3] = static_cast<uint8_t>(d.colour(i) >> 16);
      palette[i * 3 + 1] = static_cast<uint8_t>(d.colour(i) >> 8);
      palette[i * 3 + 2] = static_cast<uint8_t>(d.colour(i));
    }
    std::vector<uint8_t> rgb(7 * 5 * 3);
    // Rows are decoded one at a time, as 7 pixels fill 21 bytes of the output.
    for (uint32_t y = 0; y < 5; ++y) c.decoder(bm->row(y), palette.data(), &rgb[y * 21], 7);
    EXPECT_EQ(fixtures::read_file(path), reference_jpeg(rgb, 7, 5, 85, 0)) << c.what;
  }
}

TEST(JpegWriter, BadArgumentsGiveTheirCodesAndTouchNothing) {
  TempDir dir;
  const std::string path = dir.file("out.jpg");
  BitMapPtr bm = fixtures::rgb_picture();
  BitMapPtr pens = fixtures::pen_picture(4, [](uint32_t, uint32_t) { return uint8_t{1}; });
  BitMapPtr too_wide = fixtures::rgb_picture(65501, 1);
  BitMapPtr too_tall = fixtures::rgb_picture(1, 65501);
  // This bitmap is within the limit of 65500, but its case asks for 65501 columns, so the check
  // must look at the width argument and not just the bitmap.
  BitMapPtr widest = fixtures::rgb_picture(65500, 1);
  const struct {
    const char* what;
    const char* path;
    const BitMap* bm;
    int32_t width, quality, smoothing;
    int32_t code;
  } cases[] = {
      {"no bitmap", path.c_str(), nullptr, 7, 80, 0, ERROR_REQUIRED_ARG_MISSING},
      {"no path", nullptr, bm.get(), 7, 80, 0, ERROR_REQUIRED_ARG_MISSING},
      {"quality 101", path.c_str(), bm.get(), 7, 101, 0, ERROR_BAD_NUMBER},
      {"quality -1", path.c_str(), bm.get(), 7, -1, 0, ERROR_BAD_NUMBER},
      {"smoothing -1", path.c_str(), bm.get(), 7, 80, -1, ERROR_BAD_NUMBER},
      {"smoothing 101", path.c_str(), bm.get(), 7, 80, 101, ERROR_BAD_NUMBER},
      {"negative width", path.c_str(), bm.get(), -1, 80, 0, ERROR_BAD_NUMBER},
      {"pens without a colour map", path.c_str(), pens.get(), 7, 80, 0, ERROR_REQUIRED_ARG_MISSING},
      {"width 0: libjpeg refuses the empty picture", path.c_str(), bm.get(), 0, 80, 0, ERROR_OBJECT_WRONG_TYPE},
      {"wider than JPEG allows", path.c_str(), too_wide.get(), 65501, 80, 0, ERROR_JPEG_SIDE_TOO_LARGE},
      {"taller than JPEG allows", path.c_str(), too_tall.get(), 1, 80, 0, ERROR_JPEG_SIDE_TOO_LARGE},
      {"wider than JPEG allows, narrow bitmap beyond", path.c_str(), widest.get(), 65501, 80, 0, ERROR_JPEG_SIDE_TOO_LARGE},
  };
  for (const auto& c : cases) {
    SetIoErr(0);
    // The colour map is null in all cases, which matters only to the pen bitmap. Width 0 differs
    // from a negative width: it gets the wrong-type code, not the bad-number one.
    EXPECT_EQ(save_bitmap_as_jpg(c.path, c.bm, c.width, nullptr, c.quality, c.smoothing), c.code) << c.what;
    EXPECT_EQ(IoErr(), c.code) << c.what;
    // Checked after each case, so a refusal that comes late, such as libjpeg's own, must not leave
    // an empty or partial file.
    EXPECT_TRUE(dir.names().empty()) << c.what;
  }
}

}  // namespace
