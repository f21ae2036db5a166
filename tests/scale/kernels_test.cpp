// The three kernels on hand-worked cases: where each samples, how it weighs, how it rounds.
#include "scale/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

namespace {

constexpr uint32_t kTL = 0x10203040;
constexpr uint32_t kTR = 0x50607080;
constexpr uint32_t kBL = 0x90A0B0C0;
constexpr uint32_t kBR = 0xF0E0D0C0;
const std::array<uint32_t, 4> k2x2 = {kTL, kTR, kBL, kBR};

// A colour table with every gun in the replicated 32-bit form; pens not set are black.
std::vector<uint32_t> table(std::initializer_list<uint32_t> colours) {
  std::vector<uint32_t> t(768, 0);
  std::size_t pen = 0;
  for (const uint32_t c : colours) {
    t[pen * 3] = (c >> 16 & 0xFF) * 0x01010101u;
    t[pen * 3 + 1] = (c >> 8 & 0xFF) * 0x01010101u;
    t[pen * 3 + 2] = (c & 0xFF) * 0x01010101u;
    ++pen;
  }
  return t;
}

TEST(AverageKernel, OneByOneSourceGivesItsPixelAlphaIncluded) {
  const uint32_t px = 0x80FF0102;
  for (const double f : {0.0, 0.5, 0.999}) {
    EXPECT_EQ(scalepixel_average(&px, 4, 1, 1, f, f), px) << f;
  }
}

TEST(AverageKernel, TopLeftCornerCountsItsPixelFourTimes) {
  // (4 TL + 2 TR + 2 BL + BR) / 9 per byte: 752/9, 864/9, 976/9, 1088/9.
  EXPECT_EQ(scalepixel_average(k2x2.data(), 8, 2, 2, 0.0, 0.0), 0x53606C78u);
  // Any coordinate truncating to (0, 0) gives the same box.
  EXPECT_EQ(scalepixel_average(k2x2.data(), 8, 2, 2, 0.99, 0.5), 0x53606C78u);
}

TEST(AverageKernel, LastColumnAndRowRepeatForMissingNeighbours) {
  // Bottom-right of 2x2: (4 BR + 2 BL + 2 TR + TL) / 9 per byte.
  // alpha (960+288+160+16)/9 = 158, red (896+320+192+32)/9 = 160,
  // green (832+352+224+48)/9 = 161, blue (768+384+256+64)/9 = 163.
  EXPECT_EQ(scalepixel_average(k2x2.data(), 8, 2, 2, 1.0, 1.0), 0x9EA0A1A3u);
  // Beyond the picture the coordinate is held to the last column and row.
  EXPECT_EQ(scalepixel_average(k2x2.data(), 8, 2, 2, 5.0, 7.5), 0x9EA0A1A3u);
}

TEST(AverageKernel, AveragesOnlyTheThreeByThreeBoxAndHonoursTheStride) {
  // 5 x 3 picture in rows of 8 words; the box around (2, 1) is columns 1-3, all rows.
  std::vector<uint32_t> buf(8 * 3, 0xFFFFFFFF);  // columns 0, 4 and the padding are white
  for (int y = 0; y < 3; ++y) {
    for (int x = 1; x <= 3; ++x) buf[y * 8 + x] = static_cast<uint32_t>(9 * (y * 3 + x));
  }
  // Blue bytes 9, 18, ..., 81 in the box: 405 / 9.
  EXPECT_EQ(scalepixel_average(buf.data(), 32, 5, 3, 2.7, 1.2), 45u);
}

TEST(BilinearKernel, OriginOfTwoByTwoGivesPixelOneOneWithAlphaZero) {
  EXPECT_EQ(scalepixel_bilinear(k2x2.data(), 8, 2, 2, 0.0, 0.0), kBR & 0x00FFFFFFu);
}

TEST(BilinearKernel, OneByOneSourceMayComeOutOneLower) {
  const uint32_t px = 0x7F010101;
  EXPECT_EQ(scalepixel_bilinear(&px, 4, 1, 1, 0.0, 0.0), 0x00010101u);
  EXPECT_EQ(scalepixel_bilinear(&px, 4, 1, 1, 0.5, 0.5), 0x00010101u);
  // The weights at 0.7 sum to just below 1 in doubles: v = 255.99..., truncated to 0.
  EXPECT_EQ(scalepixel_bilinear(&px, 4, 1, 1, 0.7, 0.7), 0x00000000u);
  // Every product and sum rounded on its own; fused multiply-adds would give 3 and 2 here.
  const uint32_t three = 0x00030303;
  EXPECT_EQ(scalepixel_bilinear(&three, 4, 1, 1, 0.01, 0.01), 0x00020202u);
  EXPECT_EQ(scalepixel_bilinear(&three, 4, 1, 1, 0.07, 0.07), 0x00030303u);
}

TEST(BilinearKernel, InterpolatesAtOnePixelRightAndBelow) {
  // Row 0, 100, 200 (red): fx 0.25 samples columns 1 and 2 at 0.75 and 0.25: 125.
  const std::array<uint32_t, 3> row = {0x00000000, 0x00640000, 0x00C80000};
  EXPECT_EQ(scalepixel_bilinear(row.data(), 12, 3, 1, 0.25, 0.0), 0x007D0000u);
  // A whole-number coordinate takes column fx + 1 whole.
  EXPECT_EQ(scalepixel_bilinear(row.data(), 12, 3, 1, 1.0, 0.0), 0x00C80000u);
  // From fx = width - 2 only the last column counts.
  EXPECT_EQ(scalepixel_bilinear(row.data(), 12, 3, 1, 1.5, 0.0), 0x00C80000u);
  EXPECT_EQ(scalepixel_bilinear(row.data(), 12, 3, 1, 2.9, 0.0), 0x00C80000u);
}

TEST(BilinearKernel, VerticalWeightsUseTheStride) {
  // Column of 3 in rows of 2 words; green 0, 40, 240; fy 0.5 mixes rows 1 and 2 evenly.
  const std::array<uint32_t, 6> col = {0x00000000, 0xFFFFFFFF, 0x00002800,
                                       0xFFFFFFFF, 0x0000F000, 0xFFFFFFFF};
  EXPECT_EQ(scalepixel_bilinear(col.data(), 8, 1, 3, 0.0, 0.5), 0x00008C00u);
}

TEST(PaletteKernel, ReducesTheReplicatedTableToEightBitGuns) {
  const auto t = table({0x000000, 0x123456, 0xFFFFFF, 0xABCDEF});
  const std::array<uint8_t, 4> pens = {0, 2, 2, 1};
  // (0, 0) on 2 x 2 gives pen (1, 1) exactly.
  EXPECT_EQ(scalepixel_bilinear_clut(pens.data(), t.data(), 2, 2, 2, 0.0, 0.0), 0x00123456u);
  const uint8_t one = 3;
  EXPECT_EQ(scalepixel_bilinear_clut(&one, t.data(), 1, 1, 1, 0.0, 0.0), 0x00ABCDEFu);
}

TEST(PaletteKernel, InterpolatesColoursOfPens) {
  // Pens 0, 1, 2 = black, (100, 0, 255), (200, 50, 255); fx 0.25 as in the true-colour case:
  // red 125, green 0.25 * 50 = 12.5 -> 12, blue 255.
  const auto t = table({0x000000, 0x6400FF, 0xC832FF});
  const std::array<uint8_t, 6> pens = {0, 1, 2, 9, 9, 9};  // second row is padding
  EXPECT_EQ(scalepixel_bilinear_clut(pens.data(), t.data(), 6, 3, 1, 0.25, 0.0), 0x007D0CFFu);
}

TEST(Kernels, OutOfRangeCoordinatesStayInsideThePicture) {
  // ASan catches any read outside the two words.
  const std::array<uint32_t, 2> two = {0x01020304, 0x05060708};
  const std::array<uint8_t, 2> pens = {0, 1};
  const auto t = table({0x102030, 0x405060});
  for (const double f : {-5.0, -0.5, 2.0, 1e300, -1e300}) {
    scalepixel_average(two.data(), 8, 2, 1, f, f);
    scalepixel_bilinear(two.data(), 8, 2, 1, f, 0.0);
    scalepixel_bilinear_clut(pens.data(), t.data(), 2, 2, 1, f, 0.0);
  }
  EXPECT_EQ(scalepixel_average(two.data(), 8, 0, 1, 0.0, 0.0), 0u);
}

TEST(BandForms, GiveBitForBitWhatTheKernelGivesPerPixel) {
  // Sizes with edges everywhere (1, 2 and 3 wide or high), and a band wider than one chunk of
  // columns; the destination rows carry padding that must stay untouched.
  const struct {
    int32_t width, height, count, rows;
  } cases[] = {{1, 1, 5, 3}, {2, 2, 7, 4}, {3, 1, 9, 2}, {1, 3, 4, 8},
               {37, 23, 19, 11}, {37, 23, 150, 70}, {640, 3, 2600, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " -> " << c.count << "x"
                                    << c.rows);
    std::vector<uint32_t> words(static_cast<std::size_t>(c.width + 3) * c.height);
    std::vector<uint8_t> pens(static_cast<std::size_t>(c.width + 5) * c.height);
    uint32_t seed = 12345;
    for (auto& w : words) w = seed = seed * 1664525u + 1013904223u;
    for (auto& p : pens) p = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    std::vector<uint32_t> t(768);
    for (auto& g : t) g = ((seed = seed * 1664525u + 1013904223u) >> 24) * 0x01010101u;
    const int32_t word_bpr = (c.width + 3) * 4, pen_bpr = c.width + 5;

    const std::ptrdiff_t stride = c.count + 2;  // two words of padding per row
    std::vector<uint32_t> dest(static_cast<std::size_t>(stride) * c.rows);
    ScaleBand band;
    band.first_row = 1;
    band.end_row = c.rows;
    band.count = c.count;
    band.sx = static_cast<double>(c.width) / c.count;
    band.sy = static_cast<double>(c.height) / c.rows;
    band.dest = reinterpret_cast<uint8_t*>(dest.data());
    band.dest_bytes_per_row = stride * 4;
    for (int kernel = 0; kernel < 3; ++kernel) {
      std::fill(dest.begin(), dest.end(), 0xDEADBEEFu);
      if (kernel == 0) scaleband_average(words.data(), word_bpr, c.width, c.height, band);
      if (kernel == 1) scaleband_bilinear(words.data(), word_bpr, c.width, c.height, band);
      if (kernel == 2) {
        scaleband_bilinear_clut(pens.data(), t.data(), pen_bpr, c.width, c.height, band);
      }
      for (int32_t y = 0; y < c.rows; ++y) {
        for (int32_t x = 0; x < stride; ++x) {
          const uint32_t got = dest[y * stride + x];
          if (y < band.first_row || x >= c.count) {
            ASSERT_EQ(got, 0xDEADBEEFu) << "outside the band at " << x << ", " << y;
            continue;
          }
          const double fx = x * band.sx, fy = y * band.sy;
          const uint32_t want =
              kernel == 0 ? scalepixel_average(words.data(), word_bpr, c.width, c.height, fx, fy)
              : kernel == 1
                  ? scalepixel_bilinear(words.data(), word_bpr, c.width, c.height, fx, fy)
                  : scalepixel_bilinear_clut(pens.data(), t.data(), pen_bpr, c.width, c.height,
                                             fx, fy);
          ASSERT_EQ(got, want) << "kernel " << kernel << " at " << x << ", " << y;
        }
      }
    }
  }
}

}  // namespace
