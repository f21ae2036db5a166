// The plain C++ band forms, which machines without SSE2 or AVX2 run, against the SIMD ones
// this machine runs: the kernels compiled a second time, portable only, under other names.
#define KERNELS_PORTABLE
#define scalepixel_average portable_scalepixel_average
#define scalepixel_bilinear portable_scalepixel_bilinear
#define scalepixel_bilinear_clut portable_scalepixel_bilinear_clut
#define scaleband_average portable_scaleband_average
#define scaleband_bilinear portable_scaleband_bilinear
#define scaleband_bilinear_clut portable_scaleband_bilinear_clut
#include "scale/kernels.cpp"
#undef scalepixel_average
#undef scalepixel_bilinear
#undef scalepixel_bilinear_clut
#undef scaleband_average
#undef scaleband_bilinear
#undef scaleband_bilinear_clut

#include <gtest/gtest.h>

#include <vector>

void scaleband_average(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                       int32_t height, const ScaleBand& band) noexcept;
void scaleband_bilinear(const uint32_t* buffer, int32_t bytes_per_row, int32_t width,
                        int32_t height, const ScaleBand& band) noexcept;
void scaleband_bilinear_clut(const uint8_t* pens, const uint32_t* ctable, int32_t bytes_per_row,
                             int32_t width, int32_t height, const ScaleBand& band) noexcept;

namespace {

TEST(PortableBandForms, MatchTheBuiltOnesBitForBit) {
  const struct {
    int32_t width, height, count, rows;
  } cases[] = {{1, 1, 3, 3}, {2, 3, 7, 9}, {3, 2, 2, 1}, {41, 29, 97, 61}, {41, 29, 13, 9},
               {700, 4, 2100, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " -> " << c.count << "x"
                                    << c.rows);
    std::vector<uint32_t> words(static_cast<std::size_t>(c.width) * c.height);
    std::vector<uint8_t> pens(words.size());
    std::vector<uint32_t> table(768);
    uint32_t seed = 99;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (auto& w : words) w = next();
    for (auto& p : pens) p = static_cast<uint8_t>(next() >> 24);
    for (auto& g : table) g = (next() >> 24) * 0x01010101u;

    std::vector<uint32_t> built(static_cast<std::size_t>(c.count) * c.rows);
    std::vector<uint32_t> portable(built.size());
    ScaleBand band;
    band.end_row = c.rows;
    band.count = c.count;
    band.sx = static_cast<double>(c.width) / c.count;
    band.sy = static_cast<double>(c.height) / c.rows;
    band.dest_bytes_per_row = std::ptrdiff_t{c.count} * 4;
    ScaleBand other = band;
    band.dest = reinterpret_cast<uint8_t*>(built.data());
    other.dest = reinterpret_cast<uint8_t*>(portable.data());
    const int32_t bpr = c.width * 4;

    scaleband_average(words.data(), bpr, c.width, c.height, band);
    portable_scaleband_average(words.data(), bpr, c.width, c.height, other);
    EXPECT_EQ(built, portable) << "average";
    scaleband_bilinear(words.data(), bpr, c.width, c.height, band);
    portable_scaleband_bilinear(words.data(), bpr, c.width, c.height, other);
    EXPECT_EQ(built, portable) << "bilinear";
    scaleband_bilinear_clut(pens.data(), table.data(), c.width, c.width, c.height, band);
    portable_scaleband_bilinear_clut(pens.data(), table.data(), c.width, c.width, c.height,
                                     other);
    EXPECT_EQ(built, portable) << "palette";
  }
}

}  // namespace
