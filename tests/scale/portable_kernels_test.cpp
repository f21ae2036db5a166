// The plain C++ band forms, which machines without SSE2 or AVX2 run, against the SIMD ones
// this machine runs.
#include "scale/kernels.h"

#include <gtest/gtest.h>

#include <vector>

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
    // 256 pens of three guns each, so any byte drawn as a pen below finds its colour.
    std::vector<uint32_t> table(768);
    uint32_t seed = 99;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (auto& w : words) w = next();
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat with short
    // periods.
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
    // The copy is taken before either dest is set, so the two bands agree in range, step and
    // stride and differ only in the buffer they write.
    ScaleBand other = band;
    band.dest = reinterpret_cast<uint8_t*>(built.data());
    other.dest = reinterpret_cast<uint8_t*>(portable.data());
    // Rows lie back to back at 4 bytes a word; the palette calls pass c.width instead, a pen being
    // one byte.
    const int32_t bpr = c.width * 4;

    scaleband_average(words.data(), bpr, c.width, c.height, band);
    kernels_portable::scaleband_average(words.data(), bpr, c.width, c.height, other);
    EXPECT_EQ(built, portable) << "average";
    // Each kernel writes over the same two buffers, so a result has to be compared before the next
    // kernel runs.
    scaleband_bilinear(words.data(), bpr, c.width, c.height, band);
    kernels_portable::scaleband_bilinear(words.data(), bpr, c.width, c.height, other);
    EXPECT_EQ(built, portable) << "bilinear";
    scaleband_bilinear_clut(pens.data(), table.data(), c.width, c.width, c.height, band);
    kernels_portable::scaleband_bilinear_clut(pens.data(), table.data(), c.width, c.width,
                                              c.height, other);
    EXPECT_EQ(built, portable) << "palette";
  }
}

}  // namespace
