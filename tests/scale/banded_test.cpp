// The driver converts the source for the kernels a band of rows at a time. Its pictures must
// be those of converting the whole source into one buffer first and running the band
// kernels over every destination row, for any size, ratio and band boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "picture/bitmap.h"
#include "scale/kernels.h"
#include "scale/scale.h"

namespace {

uint32_t noise(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return h ^ h >> 12;
}

BitMapPtr source(uint32_t w, uint32_t h, bool palette) {
  BitMapPtr bm =
      AllocBitMap(w, h, palette ? 8 : 24, palette ? 0 : BMF_RGB24_DISPLAYABLE, nullptr);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = bm->row(y);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = noise(x, y);
      if (palette) {
        row[x] = static_cast<uint8_t>(v);
      } else {
        row[3 * x] = static_cast<uint8_t>(v >> 16);
        row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
        row[3 * x + 2] = static_cast<uint8_t>(v);
      }
    }
  }
  return bm;
}

// The driver as it was: the whole source converted into one buffer, every destination row
// from it.
std::vector<uint32_t> whole_buffer_scale(const BitMap& src, int32_t dw, int32_t dh,
                                         const std::vector<uint32_t>& table,
                                         ScaleQuality quality) {
  const bool palette = src.format == PixelFormat::Pens;
  const auto w = static_cast<int32_t>(src.width), h = static_cast<int32_t>(src.height);
  const int32_t bpr = palette ? w : 4 * w;
  std::vector<uint32_t> buffer((static_cast<std::size_t>(bpr) * h + 3) / 4);
  RastPort rp;
  rp.BitMap = const_cast<BitMap*>(&src);
  RenderInfo ri;
  ri.Memory = buffer.data();
  ri.BytesPerRow = bpr;
  ri.RGBFormat = palette ? RGBFB_CLUT : RGBFB_A8R8G8B8;
  p96ReadPixelArray(&ri, 0, 0, &rp, 0, 0, src.width, src.height);

  std::vector<uint32_t> out(static_cast<std::size_t>(dw) * dh);
  ScaleBand band;
  band.first_row = 0;
  band.end_row = dh;
  band.count = dw;
  band.sx = static_cast<double>(w) / dw;
  band.sy = static_cast<double>(h) / dh;
  band.dest = reinterpret_cast<uint8_t*>(out.data());
  band.dest_bytes_per_row = std::ptrdiff_t{dw} * 4;
  if (palette) {
    scaleband_bilinear_clut(reinterpret_cast<const uint8_t*>(buffer.data()), table.data(), bpr,
                            w, h, band);
  } else if (quality == ScaleQuality::Photos) {
    scaleband_average(buffer.data(), bpr, w, h, band);
  } else {
    scaleband_bilinear(buffer.data(), bpr, w, h, band);
  }
  return out;
}

TEST(Banded, EqualsTheWholeSourceBufferForEverySizeAndQuality) {
  // Wide sources make bands of a few rows, so every case crosses many band boundaries (a
  // band holds about a megabyte of converted source), and threads split the rest.
  struct Case {
    uint32_t w, h;
    int32_t dw, dh;  // the request; fitted by the driver
    bool palette;
  };
  const Case cases[] = {
      {65535, 9, 21845, 3, false},  // bands of a single row
      {30001, 37, 15000, 18, false},  {30001, 37, 10001, 13, false},
      {30001, 37, 60002, 75, false},  // enlarged
      {5001, 403, 2500, 201, false},  {5001, 403, 1250, 100, false},
      {5001, 403, 8502, 686, false},  {5001, 403, 1667, 135, false},
      {997, 1201, 331, 400, false},   {997, 1201, 1994, 2402, false},
      {3, 4001, 1, 4000, false},      {4001, 3, 4000, 1, false},
      {70001, 23, 35000, 11, true},   {70001, 23, 140002, 46, true},
      {1001, 999, 333, 333, true},
  };
  std::vector<uint32_t> table(768);
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = (noise(static_cast<uint32_t>(i), 7) & 0xFF) * 0x01010101u;
  }

  for (const Case& c : cases) {
    const BitMapPtr src = source(c.w, c.h, c.palette);
    for (const ScaleQuality quality : {ScaleQuality::Photos, ScaleQuality::Figures}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " +
                   std::to_string(c.dw) + "x" + std::to_string(c.dh) +
                   (quality == ScaleQuality::Photos ? " photos" : " figures"));
      int32_t dw = c.dw, dh = c.dh;
      const BitMapPtr out = scale_bitmap(src.get(), static_cast<int32_t>(c.w), &dw, &dh,
                                         c.palette ? &table : nullptr, quality);
      ASSERT_TRUE(out);
      ASSERT_EQ(out->bytes_per_row, static_cast<std::size_t>(dw) * 4);
      const std::vector<uint32_t> want = whole_buffer_scale(*src, dw, dh, table, quality);
      ASSERT_EQ(std::memcmp(out->planes.get(), want.data(), want.size() * 4), 0);
    }
  }
}

}  // namespace
