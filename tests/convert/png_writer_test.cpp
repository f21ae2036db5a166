// The PNG writer: chunk order and text, both paths, every display mode, read back by libpng
// and Qt.
#include "convert/writers/png_writer.h"

#include <string>

#include "convert/dos_file.h"
#include "convert/row_decoders.h"
#include "tests/convert/fixtures.h"
#include "tests/convert/readers.h"

namespace {

using fixtures::Display;
using fixtures::TempDir;

// Runs of the same type collapse into one entry, so image data split over several IDAT chunks
// still compares equal to a single "IDAT". A type that returns later is listed again: IDAT, tEXt,
// IDAT gives three entries, which exposes a chunk in the wrong place.
std::vector<std::string> chunk_types(const std::string& path) {
  std::vector<std::string> types;
  for (const auto& c : readers::png_chunks(fixtures::read_file(path))) {
    if (types.empty() || types.back() != c.type) types.push_back(c.type);
  }
  return types;
}

TEST(PngWriter, TrueColourGivesRgbRowsAsTheBitmapHoldsThem) {
  TempDir dir;
  BitMapPtr rgb = fixtures::rgb_picture();
  BitMapPtr argb = fixtures::argb_picture();
  for (const BitMap* bm : {rgb.get(), argb.get()}) {
    const std::string path = dir.file("out.png");
    // True-colour pictures need no colour map, so null is accepted here; the bad-argument test
    // shows that pens without one are refused.
    ASSERT_EQ(save_bitmap_as_png(path.c_str(), bm, 7, nullptr), 0);
    EXPECT_EQ(chunk_types(path), (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "IEND"}));
    for (const readers::Pixels& px : {readers::read_png(path), readers::read_qt(path)}) {
      ASSERT_TRUE(px.ok);
      ASSERT_EQ(px.width, 7u);
      ASSERT_EQ(px.height, 5u);
      for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 7; ++x) EXPECT_EQ(px.at(x, y), fixtures::rgb_at(x, y)) << x << "," << y;
    }
    // The loop above compares pixels only, because read_qt does not fill in the PNG header fields.
    // The colour type and bit depth therefore come from a separate libpng reading.
    const auto png = readers::read_png(path);
    EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(png.bit_depth, 8);
  }
}

TEST(PngWriter, EveryFileCarriesOneSoftwareTextBeforeTheImageData) {
  TempDir dir;
  const std::string path = dir.file("out.png");
  BitMapPtr pens = fixtures::pen_picture(4, [](uint32_t x, uint32_t y) { return fixtures::pen_of(x, y, 4); });
  Display plain(0, true);
  ASSERT_EQ(save_bitmap_as_png(path.c_str(), pens.get(), 7, &plain.cm), 0);
  const auto chunks = readers::png_chunks(fixtures::read_file(path));
  std::vector<std::string> texts;
  // Zero can stand for "no IDAT yet" because index 0 of a valid PNG is IHDR. If no IDAT turned up,
  // first_idat would stay 0 and the less-than check below would fail.
  std::size_t text_at = 0, first_idat = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].type == "tEXt") {
      texts.emplace_back(chunks[i].data.begin(), chunks[i].data.end());
      text_at = i;
    }
    if (chunks[i].type == "IDAT" && first_idat == 0) first_idat = i;
  }
  // The explicit length keeps the NUL between keyword and value, where a plain C string would end:
  // 8 letters, 1 NUL and 19 characters make 28. Comparing the whole vector also proves that there
  // is just one tEXt chunk.
  EXPECT_EQ(texts, std::vector<std::string>{std::string("Software\0Dravendel Computers", 28)});
  EXPECT_LT(text_at, first_idat);
  EXPECT_EQ(chunk_types(path), (std::vector<std::string>{"IHDR", "PLTE", "tEXt", "IDAT", "IEND"}));
}

// The colour of pens through the colour map as the screen's mode means them.
std::vector<uint32_t> decoded(const BitMap* bm, const Display& d, bool ham6, uint32_t entries) {
  // Entries from the given count upwards stay black. The expected pixels come from the project's
  // own HAM converters, so a match shows that the writer chose the right plane count, palette and
  // rows; it is no independent check of the HAM arithmetic.
  uint8_t palette[256 * 3] = {};
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t c = d.colour(i);
    palette[i * 3] = static_cast<uint8_t>(c >> 16);
    palette[i * 3 + 1] = static_cast<uint8_t>(c >> 8);
    palette[i * 3 + 2] = static_cast<uint8_t>(c);
  }
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < 5; ++y) {
    uint8_t rgb[7 * 3];
    (ham6 ? convert_ham6 : convert_ham8)(bm->row(y), palette, rgb, 7);
    for (uint32_t x = 0; x < 7; ++x) out.push_back(uint32_t{rgb[x * 3]} << 16 | rgb[x * 3 + 1] << 8 | rgb[x * 3 + 2]);
  }
  return out;
}

TEST(PngWriter, PlainAndEhbPensGoOutAsIndicesWithTheScreensPalette) {
  TempDir dir;
  const std::string path = dir.file("out.png");
  struct Case {
    const char* what;
    uint32_t depth;
    uint32_t mode;
    bool via_viewport;
    bool ehb;
  };
  const Case cases[] = {
      {"4 planes, plain screen", 4, 0, true, false},
      {"8 planes, plain screen", 8, 0, false, false},
      {"6 planes, EHB screen", 6, EXTRAHALFBRITE_KEY, true, true},
      {"6 planes, EHB mode stored in the colour map", 6, EXTRAHALFBRITE_KEY, false, true},
      {"INVALID_ID is plain whatever its bits", 6, INVALID_ID, false, false},
      {"1 plane", 1, 0, true, false},
  };
  for (const Case& c : cases) {
    Display d(c.mode, c.via_viewport);
    BitMapPtr bm = fixtures::pen_picture(c.depth, [&](uint32_t x, uint32_t y) { return fixtures::pen_of(x, y, c.depth); });
    ASSERT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), 7, &d.cm), 0) << c.what;
    const auto png = readers::read_png(path);
    // This has to stop the test, since a failed reading returns empty vectors and the indexing
    // below has no bounds checks.
    ASSERT_TRUE(png.ok) << c.what;
    EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE) << c.what;
    // One plane gives 2 entries and eight give 256, so any pen of that depth is a valid index into
    // plte further down.
    ASSERT_EQ(png.plte.size(), 1u << c.depth) << c.what;
    for (uint32_t i = 0; i < png.plte.size(); ++i) {
      // EHB entries 32 to 63 are entries 0 to 31 at half brightness. The shift lets the low bit of
      // one channel fall into the next, and the mask removes it: 0xFF8040 becomes 0x7FC020, then
      // 0x7F4020.
      const uint32_t expected = c.ehb && i >= 32 ? (d.colour(i - 32) >> 1) & 0x7F7F7F : d.colour(i);
      EXPECT_EQ(png.plte[i], expected) << c.what << " entry " << i;
    }
    const auto qt = readers::read_qt(path);
    ASSERT_TRUE(qt.ok);
    for (uint32_t y = 0; y < 5; ++y) {
      for (uint32_t x = 0; x < 7; ++x) {
        // read_png fills indices only at 8 bits per pixel, so even the one-plane picture must be
        // stored with a whole byte per pen.
        EXPECT_EQ(png.indices[y * 7 + x], bm->row(y)[x]) << c.what;
        EXPECT_EQ(qt.at(x, y), png.plte[bm->row(y)[x]]) << c.what;
      }
    }
  }
}

TEST(PngWriter, HamPensAreDecodedToRgbByTheirPlaneCount) {
  TempDir dir;
  const std::string path = dir.file("out.png");
  for (const uint32_t depth : {6u, 8u}) {
    for (const bool via_viewport : {true, false}) {
      // The mode is HAM_KEY with 0x8000 or-ed in, and the picture must still come out as decoded
      // RGB.
      Display d(HAM_KEY | 0x8000, via_viewport);
      BitMapPtr bm = fixtures::pen_picture(depth, [&](uint32_t x, uint32_t y) {
        // The formula spreads pens over the range of the depth, so both palette picks and modify
        // codes occur. At x 6, y 0 the sum is 431, which gives pen 47 with 6 planes and 175 with
        // 8.
        return static_cast<uint8_t>((x * 71 + y * 29 + 5) % (1u << depth));
      });
      ASSERT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), 7, &d.cm), 0);
      const auto png = readers::read_png(path);
      ASSERT_TRUE(png.ok);
      EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_RGB);
      EXPECT_TRUE(png.plte.empty());
      // HAM spends two bits of a pen on its control code. Six planes leave 4 bits, or 16 palette
      // colours, and eight leave 6 bits, or 64.
      EXPECT_EQ(png.rgb, decoded(bm.get(), d, depth == 6, depth == 6 ? 16 : 64)) << depth;
      EXPECT_EQ(readers::read_qt(path).rgb, png.rgb);
    }
  }
}

TEST(PngWriter, ADepthThatDoesNotFitTheModeStillWritesWithinThePalette) {
  TempDir dir;
  const std::string path = dir.file("out.png");
  Display ham(HAM_KEY, true);
  Display ehb(EXTRAHALFBRITE_KEY, true);
  // HAM here goes with 6 or 8 planes and EHB with 6, so none of these depths fits either mode.
  for (const uint32_t depth : {1u, 3u, 7u}) {
    BitMapPtr bm = fixtures::pen_picture(depth, [&](uint32_t x, uint32_t y) { return fixtures::pen_of(x, y, depth); });
    EXPECT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), 7, &ham.cm), 0);
    // For HAM the test asks only for a file that libpng reads to its end; which colours such a
    // picture gets is left open.
    EXPECT_TRUE(readers::read_png(path).ok);
    EXPECT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), 7, &ehb.cm), 0);
    // The palette follows the depth and not the mode: 2, 8 and 128 entries, the last beyond the 64
    // colours of EHB.
    EXPECT_EQ(readers::read_png(path).plte.size(), 1u << depth);
  }
}

TEST(PngWriter, TheWidthArgumentCutsOrPadsWithBlack) {
  TempDir dir;
  const std::string path = dir.file("out.png");
  BitMapPtr bm = fixtures::rgb_picture();
  ASSERT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), 9, nullptr), 0);
  auto px = readers::read_png(path);
  ASSERT_EQ(px.width, 9u);
  for (uint32_t y = 0; y < 5; ++y) {
    // Column 6 is the last one the picture has; 7 and 8 exist only because 9 was asked for.
    EXPECT_EQ(px.at(6, y), fixtures::rgb_at(6, y));
    EXPECT_EQ(px.at(7, y), 0u);
    EXPECT_EQ(px.at(8, y), 0u);
  }
  ASSERT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), 3, nullptr), 0);
  px = readers::read_png(path);
  ASSERT_EQ(px.width, 3u);
  EXPECT_EQ(px.at(2, 4), fixtures::rgb_at(2, 4));

  Display plain(0, true);
  BitMapPtr pens = fixtures::pen_picture(4, [](uint32_t, uint32_t) { return uint8_t{9}; });
  Display ham(HAM_KEY, true);
  ASSERT_EQ(save_bitmap_as_png(path.c_str(), pens.get(), 9, &plain.cm), 0);
  px = readers::read_png(path);
  // Padding in an indexed file is pen 0, so its visible colour is whatever palette entry 0 holds.
  EXPECT_EQ(px.indices[8], 0);
  // Index 42 is row 4, column 6, the last real pixel. It shows that padding starts after the
  // picture and that rows are 9 apart.
  EXPECT_EQ(px.indices[9 * 4 + 6], 9);
}

TEST(PngWriter, BadArgumentsGiveTheirCodesAndTouchNothing) {
  TempDir dir;
  const std::string path = dir.file("out.png");
  BitMapPtr bm = fixtures::rgb_picture();
  BitMapPtr pens = fixtures::pen_picture(4, [](uint32_t, uint32_t) { return uint8_t{1}; });
  Display ham(HAM_KEY, true);
  // One pixel beyond the 65535 limit that the HAM case below tests.
  BitMapPtr wide_ham = AllocBitMap(65536, 1, 6, 0, nullptr);
  const struct {
    const char* what;
    const char* path;
    const BitMap* bm;
    int32_t width;
    const ColorMap* cm;
    int32_t code;
  } cases[] = {
      {"no bitmap", path.c_str(), nullptr, 7, nullptr, ERROR_REQUIRED_ARG_MISSING},
      {"no path", nullptr, bm.get(), 7, nullptr, ERROR_REQUIRED_ARG_MISSING},
      {"width 0", path.c_str(), bm.get(), 0, nullptr, ERROR_BAD_NUMBER},
      {"negative width", path.c_str(), bm.get(), -1, nullptr, ERROR_BAD_NUMBER},
      {"pens without a colour map", path.c_str(), pens.get(), 7, nullptr, ERROR_REQUIRED_ARG_MISSING},
      {"HAM wider than 65535", path.c_str(), wide_ham.get(), 65536, &ham.cm, ERROR_OBJECT_WRONG_TYPE},
      {"no such directory", "/nonexistent-dir/out.png", bm.get(), 7, nullptr, ERROR_OBJECT_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Neighbouring cases expect the same code, so without this reset a value left by the previous
    // case could pass for a fresh one.
    SetIoErr(0);
    EXPECT_EQ(save_bitmap_as_png(c.path, c.bm, c.width, c.cm), c.code) << c.what;
    EXPECT_EQ(IoErr(), c.code) << c.what;
  }
  // No failed call may leave anything in the folder, neither the output nor a temporary file.
  EXPECT_TRUE(dir.names().empty());
}

TEST(PngWriter, ARowBufferThatCannotBeHadIs103AndKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("out.png");
  fixtures::write_file(path, "old");
  BitMapPtr bm = fixtures::rgb_picture(1, 1);
  // At three bytes per pixel, a row of INT32_MAX pixels takes 6,442,450,941 bytes, although the
  // picture itself is a single pixel.
  EXPECT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), INT32_MAX, nullptr), ERROR_NO_FREE_STORE);
  EXPECT_EQ(fixtures::read_file(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.png"});
}

}  // namespace
