// The HTML writer: the exact bytes of the page, for every kind of bitmap and width.
#include "convert/writers/html_writer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "convert/dos_file.h"
#include "tests/convert/fixtures.h"

namespace {

using fixtures::read_file;
using fixtures::TempDir;

// The page as one formatted print per pixel makes it.
std::string reference_page(const BitMap* bm, int32_t width) {
  RastPort rp;
  rp.BitMap = const_cast<BitMap*>(bm);
  std::string page =
      "<html><head></head><body bgcolor=\"#FFFFFF\"><table cellspacing=\"0\" cellpadding=\"0\">\n";
  for (uint32_t y = 0; y < bm->height; ++y) {
    page += "<tr>";
    // Width is compared as a signed number, so for 0 or -4 the loop body is skipped and the row
    // stays a bare "<tr></tr>". Columns past the bitmap's right edge still go through
    // p96ReadPixel, which decides the colour expected there.
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t v = p96ReadPixel(&rp, static_cast<uint32_t>(x), y);
      char cell[64];
      std::snprintf(cell, sizeof cell, "<td width=\"1\" height=\"1\" bgcolor=\"#%02x%02x%02x\"> </td>",
                    (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
      page += cell;
    }
    page += "</tr>\n";
  }
  return page + "</table></body></html>";
}

std::string written(const std::string& path) {
  const auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

TEST(HtmlWriter, OneRedPixelIsThe164BytePage) {
  TempDir dir;
  BitMapPtr bm = AllocBitMap(1, 1, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  bm->planes[0] = 0xFF;
  const int32_t width = 1;
  // This writer takes the width by pointer and reports success as 1, not 0.
  ASSERT_EQ(save_bitmap_as_html(dir.file("red.html").c_str(), bm.get(), &width), 1);
  EXPECT_EQ(written(dir.file("red.html")),
            "<html><head></head><body bgcolor=\"#FFFFFF\"><table cellspacing=\"0\" cellpadding=\"0\">\n"
            "<tr><td width=\"1\" height=\"1\" bgcolor=\"#ff0000\"> </td></tr>\n"
            "</table></body></html>");
  EXPECT_EQ(read_file(dir.file("red.html")).size(), 164u);
}

TEST(HtmlWriter, EveryBitmapKindAndWidthGivesThePixelByPixelPage) {
  TempDir dir;
  BitMapPtr rgb = fixtures::rgb_picture();
  BitMapPtr argb = fixtures::argb_picture();
  // Alpha must not show: set it in some pixels.
  for (uint32_t i = 0; i < 35; i += 3) argb->planes[i * 4] = 0xFF;
  BitMapPtr pens = fixtures::pen_picture(8, [](uint32_t x, uint32_t y) { return fixtures::pen_of(x, y, 8); });
  BitMapPtr white = AllocBitMap(2, 2, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  // 12 bytes are the whole picture: 2 x 2 pixels of 3 bytes.
  std::memset(white->planes.get(), 0xFF, 12);
  BitMapPtr wide = fixtures::rgb_picture(2500, 2);
  const struct {
    const char* what;
    const BitMap* bm;
    int32_t width;
  } cases[] = {
      {"24 bits", rgb.get(), 7},   {"32 bits, alpha ignored", argb.get(), 7},
      {"pens", pens.get(), 7},     {"white is lower case", white.get(), 2},
      {"narrower than the bitmap", rgb.get(), 3},
      {"wider than the bitmap: black", rgb.get(), 9},
      {"width 0", rgb.get(), 0},   {"negative width", rgb.get(), -4},
      {"rows wider than one block of cells", wide.get(), 2500},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("page.html");
    // The cases share one path, so from the second on a page must also replace the one before it.
    ASSERT_EQ(save_bitmap_as_html(path.c_str(), c.bm, &c.width), 1) << c.what;
    const std::string page = written(path);
    // A plain truth check keeps a failure readable: the 2500-pixel case makes pages of 245,125
    // bytes, which EXPECT_EQ would print in full.
    EXPECT_TRUE(page == reference_page(c.bm, c.width)) << c.what;
    // The clamp comes before the unsigned arithmetic, as -4 cast straight to size_t would become a
    // huge count.
    const std::size_t w = c.width > 0 ? static_cast<std::size_t>(c.width) : 0;
    // 105 bytes are the head (83, newline included) and the tail (22); a row adds 10 for its tags
    // and newline, a cell 49. One pixel gives 105 + 10 + 49 = 164, the size in the test above.
    EXPECT_EQ(page.size(), 105 + c.bm->height * (10 + 49 * w)) << c.what;
  }
  // The page background keeps its upper-case digits although the cells are written in lower case.
  EXPECT_NE(written(dir.file("page.html")).find("bgcolor=\"#FFFFFF\""), std::string::npos);
}

TEST(HtmlWriter, AnExistingFileIsReplacedNotAppendedTo) {
  TempDir dir;
  const std::string path = dir.file("page.html");
  // The old content must be longer than the new page, which is 105 + 5 * (10 + 49 * 7) = 1870
  // bytes; otherwise a writer that did not truncate would go unnoticed.
  fixtures::write_file(path, std::string(5000, 'x'));
  BitMapPtr bm = fixtures::rgb_picture();
  const int32_t width = 7;
  ASSERT_EQ(save_bitmap_as_html(path.c_str(), bm.get(), &width), 1);
  EXPECT_EQ(written(path), reference_page(bm.get(), 7));
}

TEST(HtmlWriter, MissingArgumentsGiveZeroAndNoFile) {
  TempDir dir;
  const std::string path = dir.file("page.html");
  BitMapPtr bm = fixtures::rgb_picture();
  const int32_t width = 7;
  EXPECT_EQ(save_bitmap_as_html(path.c_str(), nullptr, &width), 0);
  EXPECT_EQ(IoErr(), ERROR_REQUIRED_ARG_MISSING);
  EXPECT_EQ(save_bitmap_as_html(nullptr, bm.get(), &width), 0);
  EXPECT_EQ(save_bitmap_as_html(path.c_str(), bm.get(), nullptr), 0);
  EXPECT_EQ(save_bitmap_as_html(dir.file("no/such/dir.html").c_str(), bm.get(), &width), 0);
  EXPECT_EQ(IoErr(), ERROR_OBJECT_NOT_FOUND);
  // Checked once at the end, this covers the four failed calls together: none may leave a file
  // behind.
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
