// The scale driver against a literal, unoptimised reference of the fitting and the kernels:
// every quality, on a table of sources and requests, pixel for pixel.
#include "scale/scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "picture/bitmap.h"

namespace {

// A noisy, asymmetric pattern with distinct red, green and blue.
uint32_t pattern(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// Depth 24 is stored as red, green, blue bytes. Any other depth is treated as 32 bits: one
// native-order word whose top byte is a noisy alpha, which at() reads back the same way.
BitMapPtr true_colour(uint32_t w, uint32_t h, uint32_t depth, uint32_t seed = 1) {
  BitMapPtr bm = AllocBitMap(w, h, depth, depth == 24 ? BMF_RGB24_DISPLAYABLE : BMF_ARGB32,
                             nullptr);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = pattern(x, y, seed);
      uint8_t* row = bm->row(y);
      if (depth == 24) {
        row[x * 3] = static_cast<uint8_t>(v >> 16);
        row[x * 3 + 1] = static_cast<uint8_t>(v >> 8);
        row[x * 3 + 2] = static_cast<uint8_t>(v);
      } else {
        std::memcpy(row + x * 4, &v, 4);
      }
    }
  }
  return bm;
}

BitMapPtr pens(uint32_t w, uint32_t h, uint32_t depth, uint32_t seed = 2) {
  BitMapPtr bm = AllocBitMap(w, h, depth, 0, nullptr);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      bm->row(y)[x] = static_cast<uint8_t>(pattern(x, y, seed) % (1u << depth));
    }
  }
  return bm;
}

// A colour table as the decoder leaves it: each gun replicated into all four bytes.
std::vector<uint32_t> colour_table(std::size_t colours) {
  std::vector<uint32_t> t;
  for (std::size_t i = 0; i < colours; ++i) {
    const uint32_t c = pattern(static_cast<uint32_t>(i), 0, 7);
    // Each pen gets three entries, red, green, blue in that order. A gun of 0xAB becomes
    // 0xABABABAB, so the top byte alone gives it back.
    for (const int shift : {16, 8, 0}) t.push_back((c >> shift & 0xFF) * 0x01010101u);
  }
  return t;
}

// Pixel (x, y) as a word: 0xAARRGGBB (alpha 0 from 24 bits) or the pen number.
uint32_t at(const BitMap& bm, uint32_t x, uint32_t y) {
  const uint8_t* row = bm.row(y);
  switch (bm.format) {
    case PixelFormat::Pens:
      return row[x];
    case PixelFormat::R8G8B8:
      return uint32_t{row[x * 3]} << 16 | uint32_t{row[x * 3 + 1]} << 8 | row[x * 3 + 2];
    case PixelFormat::A8R8G8B8: {
      uint32_t v;
      std::memcpy(&v, row + x * 4, 4);
      return v;
    }
  }
  return 0;
}

// Flattens row by row without padding, so bitmaps with different strides compare equal when their
// pixels do, and entry i is pixel (i % width, i / width). The shape is lost, so check() compares
// width and height first.
std::vector<uint32_t> all_pixels(const BitMap& bm) {
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < bm.height; ++y) {
    for (uint32_t x = 0; x < bm.width; ++x) out.push_back(at(bm, x, y));
  }
  return out;
}

// ---- The reference, written from the algorithm's text and nothing else. ----

using Sample = std::function<uint32_t(int, int)>;  // 0xAARRGGBB of source pixel (x, y)

// Averages the pixel the coordinate truncates to with its eight neighbours. A missing neighbour
// has offset 0, so the edge pixel is read again: at (0, 0) of a 2 x 2 picture the pixel itself
// enters four times, the right and lower ones twice, the diagonal one once.
uint32_t ref_average(const Sample& p, int w, int h, double fx, double fy) {
  int x = static_cast<int>(std::trunc(fx));
  int y = static_cast<int>(std::trunc(fy));
  if (x >= w) x = w - 1;
  if (y >= h) y = h - 1;
  const int left = x >= 1 ? -1 : 0;
  const int right = x + 1 < w ? 1 : 0;
  const int up = y >= 1 ? -1 : 0;
  const int down = y + 1 < h ? 1 : 0;
  const uint32_t s[9] = {p(x, y),        p(x + right, y),    p(x, y + down),
                         p(x + right, y + down), p(x + left, y), p(x, y + up),
                         p(x + left, y + up),    p(x + right, y + up), p(x + left, y + down)};
  uint32_t result = 0;
  for (const int shift : {24, 16, 8, 0}) {
    uint32_t sum = 0;
    // Nine bytes add up to at most 2295 and their truncated ninth to 255, so no byte carries into
    // the next.
    for (const uint32_t v : s) sum += v >> shift & 0xFF;
    result |= (sum / 9) << shift;
  }
  return result;
}

// Blends the pixel at the rounded-up coordinate with those to its right and below; alpha comes out
// 0. With fx = 0.25, x is 1 and wx is 0.25, so columns 1 and 2 count 0.75 and 0.25. With fx = 1.0,
// wx is 1 and column 2 counts alone.
uint32_t ref_bilinear(const Sample& p, int w, int h, double fx, double fy) {
  int x = static_cast<int>(std::ceil(fx));
  int y = static_cast<int>(std::ceil(fy));
  if (x >= w) x = w - 1;
  if (y >= h) y = h - 1;
  const int right = x + 1 < w ? 1 : 0;
  const int down = y + 1 < h ? 1 : 0;
  const uint32_t p00 = p(x, y), p10 = p(x + right, y), p01 = p(x, y + down),
                 p11 = p(x + right, y + down);
  // Where x was held to the last column, wx can pass 1: width 3 and fx = 2.5 give x = 2, wx = 1.5,
  // ax = -0.5. Since right is 0 there, both weights fall on the same column and still sum to 1.
  const double wx = (fx + 1.0) - x;
  const double wy = (fy + 1.0) - y;
  const double ax = 1.0 - wx;
  const double ay = 1.0 - wy;
  uint32_t result = 0;
  for (const int shift : {16, 8, 0}) {
    const auto g = [&](uint32_t v) { return static_cast<double>((v >> shift & 0xFF) * 256); };
    // The order of products and sums matters: a value a hair under a multiple of 256 loses a whole
    // unit in the shift, so regrouping the terms can change a gun by one and break the exact
    // comparison. A half truncates: 12.5 * 256 = 3200, and 3200 >> 8 = 12.
    const double v = ax * ay * g(p00) + wx * ay * g(p10) + ax * wy * g(p01) + wx * wy * g(p11);
    result |= (static_cast<uint32_t>(v) >> 8 & 0xFF) << shift;
  }
  return result;
}

// What a request must produce. The places count in every case, even with none; at most one flag is
// set, and pixels is filled, row by row, when no flag is.
struct Expected {
  int32_t places_w = 0, places_h = 0;
  bool none = false;
  bool copy = false;    // the source unchanged, in its depth
  bool system = false;  // nearest neighbour in the source's depth
  std::vector<uint32_t> pixels;  // for the kernel paths
};

// Settles the size before looking at the quality, so refusals and copies are the same for every
// quality. A bad request returns with the places as asked, a fitted side of zero with the fitted
// ones. Then quality 1 means the system scaler, 2 averages true colour, and the rest, pens with a
// table included, is interpolated.
Expected reference(const BitMap& src, int32_t rw, int32_t rh, const std::vector<uint32_t>* table,
                   int quality) {
  const int w = static_cast<int>(src.width), h = static_cast<int>(src.height);
  Expected e;
  e.places_w = rw;
  e.places_h = rh;
  if (rw <= 0 || rh <= 0) {
    e.none = true;
    return e;
  }
  if (rw == w && rh == h) {
    e.copy = true;
    return e;
  }
  // The side with the larger source-to-box ratio limits the picture; the other is recomputed from
  // that ratio and truncated. 400 x 200 into 100 x 100 has ratios 4 and 2, so the height becomes
  // 200 / 4 = 50.
  const double rx = static_cast<double>(w) / rw, ry = static_cast<double>(h) / rh;
  if (rx < ry) e.places_w = static_cast<int32_t>(w / ry);
  if (rx > ry) e.places_h = static_cast<int32_t>(h / rx);
  const int dw = e.places_w, dh = e.places_h;
  if (dw == w && dh == h) {
    e.copy = true;
    return e;
  }
  if (dw <= 0 || dh <= 0) {
    e.none = true;
    return e;
  }
  const bool palette = src.depth <= 8;
  const bool has_table = table != nullptr && !table->empty();
  if (quality == 1 || (palette && !has_table)) {
    e.system = true;
    return e;
  }
  Sample p;
  if (palette) {
    p = [&](int x, int y) {
      const std::size_t pen = src.row(y)[x];
      uint32_t c = 0;
      for (std::size_t i = 0; i < 3; ++i) {
        // A table of 3 colours has 9 entries, so pen 3 starts at k = 9 and its guns read as 0.
        const std::size_t k = pen * 3 + i;
        c = c << 8 | (k < table->size() ? (*table)[k] >> 24 : 0);  // a missing pen is black
      }
      return c;
    };
  } else {
    p = [&](int x, int y) { return at(src, x, y) & (src.depth == 24 ? 0x00FFFFFFu : ~0u); };
  }
  // The steps come from the fitted size, not the requested one. Each coordinate is a product with
  // them, not a running sum, so rounding does not build up along a row.
  const double sx = static_cast<double>(w) / dw, sy = static_cast<double>(h) / dh;
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      const double fx = x * sx, fy = y * sy;
      e.pixels.push_back(quality == 2 && !palette ? ref_average(p, w, h, fx, fy)
                                                  : ref_bilinear(p, w, h, fx, fy));
    }
  }
  return e;
}

// What the platform's scaler makes of the source at the fitted size.
std::vector<uint32_t> system_scaled(const BitMap& src, int32_t dw, int32_t dh) {
  BitMapPtr dest = AllocBitMap(dw, dh, src.depth, BMF_MINPLANES, &src);
  BitScaleArgs a;
  // The factors are the two sizes themselves, so the ratios are exactly those of the fitted
  // picture, and check() can demand the same pixels from the driver.
  a.bsa_SrcWidth = a.bsa_XSrcFactor = src.width;
  a.bsa_SrcHeight = a.bsa_YSrcFactor = src.height;
  a.bsa_DestWidth = a.bsa_XDestFactor = dw;
  a.bsa_DestHeight = a.bsa_YDestFactor = dh;
  a.bsa_SrcBitMap = &src;
  a.bsa_DestBitMap = dest.get();
  BitMapScale(&a);
  return all_pixels(*dest);
}

// Tests set the global status_scale as they go; TearDown puts it back so that the next test does
// not inherit a quality.
class ScaleTest : public ::testing::Test {
 protected:
  void TearDown() override { status_scale = ScaleQuality::Photos; }

  // Runs one request and demands exactly what the reference makes of it.
  void check(const BitMap& src, int32_t rw, int32_t rh, const std::vector<uint32_t>* table,
             int quality, const std::string& what) {
    SCOPED_TRACE(what + " asked " + std::to_string(rw) + "x" + std::to_string(rh) +
                 " quality " + std::to_string(quality));
    status_scale = static_cast<ScaleQuality>(quality);
    const Expected e = reference(src, rw, rh, table, quality);
    // These go in as the request and come back as the fitted size, which is compared before the
    // early return because it counts even when no bitmap is made.
    int32_t w = rw, h = rh;
    BitMapPtr out = scale_bitmap(&src, static_cast<int32_t>(src.width), &w, &h, table, status_scale);
    EXPECT_EQ(w, e.places_w);
    EXPECT_EQ(h, e.places_h);
    if (e.none) {
      EXPECT_FALSE(out);
      return;
    }
    ASSERT_TRUE(out);
    ASSERT_EQ(out->width, static_cast<uint32_t>(e.places_w));
    ASSERT_EQ(out->height, static_cast<uint32_t>(e.places_h));
    if (e.copy || e.system) {
      EXPECT_EQ(out->depth, src.depth);
      EXPECT_EQ(out->format, src.format);
      const auto want = e.copy ? all_pixels(src) : system_scaled(src, w, h);
      EXPECT_EQ(all_pixels(*out), want);
      return;
    }
    EXPECT_EQ(out->depth, 32u);
    const auto got = all_pixels(*out);
    ASSERT_EQ(got.size(), e.pixels.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] != e.pixels[i]) {
        // Only the first difference is reported, not one per pixel. std::hex comes after the
        // coordinates to leave them decimal.
        ADD_FAILURE() << "pixel (" << i % w << ", " << i / w << "): " << std::hex << got[i]
                      << " != " << e.pixels[i];
        return;
      }
    }
  }
};

struct Request {
  const char* name;
  std::function<std::pair<int32_t, int32_t>(int32_t, int32_t)> size;
};

// Small sources reach the odd paths: half of a width of 1 is 0, a refusal, while a fifth rounds up
// and stays at least 1. The wider box fits back to the source size, so it must give a copy. The
// flat box on 7 x 5 asks for 21 x 3 and fits to 4 x 3, as 7 / (5 / 3) = 4.2.
const std::vector<Request> kRequests = {
    {"same size", [](int32_t w, int32_t h) { return std::pair{w, h}; }},
    {"half", [](int32_t w, int32_t h) { return std::pair{w / 2, h / 2}; }},
    {"a fifth", [](int32_t w, int32_t h) { return std::pair{(w + 4) / 5, (h + 4) / 5}; }},
    {"three times", [](int32_t w, int32_t h) { return std::pair{3 * w, 3 * h}; }},
    {"enlarge odd", [](int32_t w, int32_t h) { return std::pair{2 * w + 1, 2 * h + 3}; }},
    {"wider box", [](int32_t w, int32_t h) { return std::pair{2 * w, h}; }},
    {"taller box", [](int32_t w, int32_t h) { return std::pair{w / 2 + 1, 4 * h}; }},
    {"flat box", [](int32_t w, int32_t h) { return std::pair{3 * w, h / 2 + 1}; }},
};

TEST_F(ScaleTest, EveryQualityMatchesTheReferenceOnTheTableOfCases) {
  struct Source {
    const char* name;
    BitMapPtr bm;
    std::vector<uint32_t> table;
  };
  std::vector<Source> sources;
  for (const auto& [w, h] : {std::pair{1u, 1u}, {2u, 2u}, {1u, 9u}, {9u, 1u}, {7u, 5u},
                            {13u, 11u}, {400u, 200u}, {31u, 57u}}) {
    sources.push_back({"24-bit", true_colour(w, h, 24), {}});
  }
  sources.push_back({"32-bit with alpha", true_colour(7, 5, 32), {}});
  sources.push_back({"32-bit with alpha", true_colour(1, 1, 32), {}});
  sources.push_back({"pens with table", pens(7, 5, 8), colour_table(256)});
  sources.push_back({"pens with table", pens(13, 11, 5), colour_table(32)});
  sources.push_back({"pens with table", pens(2, 2, 2), colour_table(4)});
  sources.push_back({"pens with short table", pens(9, 7, 4), colour_table(3)});
  // check() gets the address of this empty table, so an empty vector, not only a null pointer,
  // must lead to the system scaler.
  sources.push_back({"pens without table", pens(13, 11, 4), {}});

  for (const Source& s : sources) {
    const std::string what = std::string(s.name) + " " + std::to_string(s.bm->width) + "x" +
                             std::to_string(s.bm->height);
    for (const Request& r : kRequests) {
      const auto [rw, rh] = r.size(s.bm->width, s.bm->height);
      for (const int quality : {1, 2, 0}) {
        check(*s.bm, rw, rh, &s.table, quality, what + " " + r.name);
      }
    }
  }
}

// Two of these pictures have over two million pixels. The reference fills them in one plain loop,
// so however the driver divides its work, a bad seam shows up as a wrong pixel. The reduced one
// fits to 331 x 199, as 601 / (997 / 331) = 199.5.
TEST_F(ScaleTest, LargeScalesSpreadOverCoresAreBitIdentical) {
  const BitMapPtr photo = true_colour(997, 601, 24, 5);
  const BitMapPtr figure = pens(601, 397, 8, 6);
  const auto table = colour_table(256);
  for (const int quality : {2, 0}) {
    check(*photo, 1994, 1202, nullptr, quality, "photo enlarged");
    check(*photo, 331, 200, nullptr, quality, "photo reduced");
    check(*figure, 1803, 1191, &table, quality, "figure enlarged");
  }
}

TEST_F(ScaleTest, FitsTheBoxToTheSourceProportions) {
  const BitMapPtr src = true_colour(400, 200, 24);
  for (const int quality : {1, 2, 0}) {
    status_scale = static_cast<ScaleQuality>(quality);
    int32_t w = 100, h = 100;
    BitMapPtr out = scale_bitmap(src.get(), 400, &w, &h, nullptr, status_scale);
    ASSERT_TRUE(out);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 50);
    EXPECT_EQ(out->width, 100u);
    EXPECT_EQ(out->height, 50u);
    // The variables now hold the fitted 100 x 50, so the box is set afresh. Here the height
    // limits: ratios 1.33 and 2 make the width 400 / 2 = 200.
    w = 300;
    h = 100;
    out = scale_bitmap(src.get(), 400, &w, &h, nullptr, status_scale);
    ASSERT_TRUE(out);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 100);
    EXPECT_EQ(out->width, 200u);
  }
}

TEST_F(ScaleTest, ABoxThatFitsBackToTheSourceSizeGivesAnExactCopy) {
  const BitMapPtr src = true_colour(100, 50, 24);
  for (const int quality : {1, 2, 0}) {
    status_scale = static_cast<ScaleQuality>(quality);
    // The ratios are 1 and 50 / 60, so the height becomes 50 / 1. A copy is required because even
    // at ratio 1 the bilinear kernel would not reproduce the source: it gives pixel (1, 1) at the
    // origin.
    int32_t w = 100, h = 60;
    BitMapPtr out = scale_bitmap(src.get(), 100, &w, &h, nullptr, status_scale);
    ASSERT_TRUE(out);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 50);
    EXPECT_EQ(out->depth, 24u);
    EXPECT_EQ(all_pixels(*out), all_pixels(*src));
  }
}

TEST_F(ScaleTest, SourceCoordinatesStepByOneRatioComputedOnce) {
  // 640 -> 638: x = 319 maps to 319 * (640 / 638) = 319.99999999999994, so the box is centred
  // on column 319 (blue 62, 63, 64 -> 63), not 320 as 319 * 640 / 638 would give.
  const BitMapPtr src = AllocBitMap(640, 2, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 640; ++x) {
      // Green carries the high bits, as blue alone would repeat every 256 columns: column 319 is
      // 0x13F, green 0x01 and blue 0x3F.
      src->row(y)[x * 3 + 1] = static_cast<uint8_t>(x >> 8);
      src->row(y)[x * 3 + 2] = static_cast<uint8_t>(x);
    }
  }
  status_scale = ScaleQuality::Photos;
  int32_t w = 638, h = 2;
  BitMapPtr out = scale_bitmap(src.get(), 640, &w, &h, nullptr, status_scale);
  ASSERT_TRUE(out);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(at(*out, 319, 0), 0x0000013Fu);
}

TEST_F(ScaleTest, AverageReductionByMoreThanThreeIgnoresTheRestOfTheFootprint) {
  // 8 x 8 to 2 x 2: pixel (1, 0) maps to (4, 0) and averages columns 3-5 of rows 0-1 only.
  const BitMapPtr src = AllocBitMap(8, 8, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      // A single white pixel among the nine would show: (8 * 18 + 255) / 9 = 44 instead of 18.
      const bool box = x >= 3 && x <= 5 && y <= 1;
      std::memset(src->row(y) + x * 3, box ? 0x12 : 0xFF, 3);
    }
  }
  status_scale = ScaleQuality::Photos;
  int32_t w = 2, h = 2;
  BitMapPtr out = scale_bitmap(src.get(), 8, &w, &h, nullptr, status_scale);
  ASSERT_TRUE(out);
  EXPECT_EQ(at(*out, 1, 0), 0x00121212u);
}

TEST_F(ScaleTest, PoorAndPaletteWithoutTableUseTheSystemScalerInTheSourceDepth) {
  const BitMapPtr photo = true_colour(400, 200, 24);
  status_scale = ScaleQuality::Poor;
  int32_t w = 100, h = 100;
  BitMapPtr out = scale_bitmap(photo.get(), 400, &w, &h, nullptr, status_scale);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->depth, 24u);
  EXPECT_EQ(all_pixels(*out), system_scaled(*photo, 100, 50));

  const BitMapPtr figure = pens(40, 30, 4);
  const std::vector<uint32_t> empty;
  for (const int quality : {2, 0}) {
    status_scale = static_cast<ScaleQuality>(quality);
    // The cast is needed because a braced list in a range-for must deduce one element type, and a
    // bare nullptr has its own.
    for (const std::vector<uint32_t>* none : {static_cast<const std::vector<uint32_t>*>(nullptr),
                                              &empty}) {
      w = 80;
      h = 60;
      out = scale_bitmap(figure.get(), 40, &w, &h, none, status_scale);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->depth, 4u);
      EXPECT_EQ(out->format, PixelFormat::Pens);
      EXPECT_EQ(all_pixels(*out), system_scaled(*figure, 80, 60));
    }
  }
}

TEST_F(ScaleTest, BadRequestsReturnNoneAndLeaveThePlacesAlone) {
  const BitMapPtr src = true_colour(7, 5, 24);
  const struct {
    int32_t source_width, w, h;
  } cases[] = {{7, 0, 5}, {7, 5, 0}, {7, -3, 5}, {7, 5, -1}, {0, 7, 5}, {-7, 7, 5},
               {8, 14, 10}};  // the last: wider than the bitmap
  for (const auto& c : cases) {
    // Copies, so that anything the driver wrote back would differ from the table. A refused
    // request stays as asked, unlike a fitted side of zero.
    int32_t w = c.w, h = c.h;
    EXPECT_FALSE(scale_bitmap(src.get(), c.source_width, &w, &h, nullptr, status_scale));
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
  int32_t w = 3, h = 3;
  EXPECT_FALSE(scale_bitmap(nullptr, 7, &w, &h, nullptr, status_scale));
  EXPECT_FALSE(scale_bitmap(src.get(), 7, nullptr, &h, nullptr, status_scale));
}

TEST_F(ScaleTest, AFittedSideOfZeroReturnsNoneWithTheFittedSizeWrittenBack) {
  const BitMapPtr src = true_colour(1, 1000, 24);
  for (const int quality : {1, 2, 0}) {
    status_scale = static_cast<ScaleQuality>(quality);
    // The height ratio, 1000 / 1, is the larger, so the width becomes 1 / 1000, truncated to 0.
    int32_t w = 1000, h = 1;
    EXPECT_FALSE(scale_bitmap(src.get(), 1, &w, &h, nullptr, status_scale));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 1);
  }
}

TEST_F(ScaleTest, AnAllocationFailureReturnsNoneWithTheFittedSizeWrittenBack) {
  const BitMapPtr src = true_colour(2, 1, 24);
  const BitMapPtr figure = pens(2, 1, 8);
  const auto table = colour_table(256);
  for (const int quality : {1, 2, 0}) {
    status_scale = static_cast<ScaleQuality>(quality);
    // Fitted to 2^18 x 2^17 the result has 2^35 pixels, 128 GiB at the kernels' 4 bytes each. The
    // test counts on such an allocation being refused. Powers of two keep the fit exact.
    int32_t w = 1 << 18, h = 1 << 18;
    EXPECT_FALSE(scale_bitmap(src.get(), 2, &w, &h, nullptr, status_scale));
    EXPECT_EQ(w, 1 << 18);
    EXPECT_EQ(h, 1 << 17);
    w = h = 1 << 18;
    EXPECT_FALSE(scale_bitmap(figure.get(), 2, &w, &h, &table, status_scale));
    EXPECT_EQ(h, 1 << 17);
  }
}

}  // namespace
