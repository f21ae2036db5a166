// The bitmap services: allocation forms, checked sizes, copies between formats, reads.
#include "picture/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks bitmap allocation, format conversion, pixel reads and scaling directly on small bitmaps
// in memory. Sources are filled through row() or put_rgb(), passed through a copy, read or scale
// call, and compared with known bytes or with p96ReadPixel. Reads go through a RastPort that
// merely points at the bitmap, so the BitMapPtr has to outlive it.
BitMapPtr rgb(uint32_t w, uint32_t h) { return AllocBitMap(w, h, 24, BMF_RGB24_DISPLAYABLE, nullptr); }

// Works only on 24-bit bitmaps, as it steps three bytes per pixel. Storing into a byte keeps the
// low 8 bits, so 0xA1B2C3 becomes A1, B2, C3.
void put_rgb(BitMap* bm, uint32_t x, uint32_t y, uint32_t v) {
  uint8_t* p = bm->row(y) + x * 3;
  p[0] = v >> 16;
  p[1] = v >> 8;
  p[2] = v;
}

TEST(BitMap, TheFourAllocationFormsGiveTheirFormats) {
  auto a = rgb(7, 5);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->format, PixelFormat::R8G8B8);
  EXPECT_EQ(GetBitMapAttr(a.get(), BMA_DEPTH), 24u);
  EXPECT_EQ(GetBitMapAttr(a.get(), BMA_HEIGHT), 5u);

  auto b = AllocBitMap(7, 5, 32, BMF_ARGB32, nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->format, PixelFormat::A8R8G8B8);
  // 7 pixels of 4 bytes, with no padding at the end of the row.
  EXPECT_EQ(b->bytes_per_row, 28u);

  auto pens = AllocBitMap(7, 5, 6, 0, nullptr);
  ASSERT_TRUE(pens);
  EXPECT_EQ(pens->format, PixelFormat::Pens);
  pens->palette[3] = 0x123456;
  // With BMF_MINPLANES the last argument serves as the model: the new bitmap takes over its format
  // and, for pens, its palette.
  auto like = AllocBitMap(3, 2, 6, BMF_MINPLANES, pens.get());
  ASSERT_TRUE(like);
  EXPECT_EQ(like->format, PixelFormat::Pens);
  EXPECT_EQ(like->palette[3], 0x123456u);
  auto like24 = AllocBitMap(3, 2, 24, BMF_MINPLANES, a.get());
  ASSERT_TRUE(like24);
  EXPECT_EQ(like24->format, PixelFormat::R8G8B8);

  auto row = AllocBitMap(9, 1, 8, 0, nullptr);
  ASSERT_TRUE(row);
  EXPECT_EQ(GetBitMapAttr(row.get(), BMA_HEIGHT), 1u);
}

TEST(BitMap, RefusesZeroSidesBadDepthsAndOverflow) {
  EXPECT_FALSE(AllocBitMap(0, 5, 24, BMF_RGB24_DISPLAYABLE, nullptr));
  EXPECT_FALSE(AllocBitMap(5, 0, 24, BMF_RGB24_DISPLAYABLE, nullptr));
  EXPECT_FALSE(AllocBitMap(5, 5, 12, 0, nullptr));
  // 99999 * 99999 * 4 is about 40 billion bytes, which fits 64 bits but exceeds the size limit.
  // The next line's product does not even fit 64 bits, so a wrapped result must not pass as small.
  EXPECT_FALSE(AllocBitMap(99999, 99999, 32, BMF_ARGB32, nullptr));
  EXPECT_FALSE(AllocBitMap(0xFFFFFFFFu, 0xFFFFFFFFu, 32, BMF_ARGB32, nullptr));
  std::size_t row = 0, total = 0;
  // The limit is raised to SIZE_MAX so that only the overflow check can refuse this: UINT64_MAX /
  // 2 times 4 bytes already wraps within one row.
  EXPECT_FALSE(checked_image_size(UINT64_MAX / 2, 3, 4, &row, &total, SIZE_MAX));
  EXPECT_TRUE(checked_image_size(12000, 2, 3, &row, &total));
  EXPECT_EQ(row, 36000u);  // wider than a signed 16-bit value holds
  EXPECT_EQ(total, 72000u);
}

TEST(BitMap, BltCopiesPensAsColoursAndConvertsTrueColour) {
  auto pens = AllocBitMap(2, 1, 8, 0, nullptr);
  pens->palette[1] = 0xFF8000;
  pens->row(0)[0] = 1;
  // Pen 2 gets no palette entry here and is expected to come out as the grey 2, 2, 2, whereas pen
  // 1 takes its colour FF8000.
  pens->row(0)[1] = 2;
  auto out = rgb(2, 1);
  EXPECT_NE(BltBitMap(pens.get(), 0, 0, out.get(), 0, 0, 2, 1), 0u);
  const uint8_t want[6] = {0xFF, 0x80, 0x00, 2, 2, 2};
  EXPECT_EQ(std::memcmp(out->row(0), want, 6), 0);

  auto argb = AllocBitMap(2, 1, 32, BMF_ARGB32, nullptr);
  BltBitMap(out.get(), 0, 0, argb.get(), 0, 0, 2, 1);
  RastPort rp;
  rp.BitMap = argb.get();
  // The 24-bit source has no alpha, so the top byte reads as 0.
  EXPECT_EQ(p96ReadPixel(&rp, 0, 0), 0x00FF8000u);
  EXPECT_EQ(p96ReadPixel(&rp, 5, 0), 0u);  // outside

  // True colour cannot become pens.
  EXPECT_EQ(BltBitMap(out.get(), 0, 0, pens.get(), 0, 0, 2, 1), 0u);
}

TEST(BitMap, ReadPixelArrayGivesEachFormatWithItsStride) {
  auto src = rgb(3, 2);
  put_rgb(src.get(), 2, 1, 0xA1B2C3);
  RastPort rp;
  rp.BitMap = src.get();
  uint32_t words[8] = {};
  // The stride of 16 bytes is four words for three pixels, so row 1 starts at word 4 and its pixel
  // 2 is word 6. A reader that packed rows tightly would put it at word 5.
  RenderInfo ri{words, 16, RGBFB_A8R8G8B8};
  p96ReadPixelArray(&ri, 0, 0, &rp, 0, 0, 3, 2);
  EXPECT_EQ(words[4 + 2], 0x00A1B2C3u);
  uint8_t bytes[9] = {};
  RenderInfo ri3{bytes, 9, RGBFB_R8G8B8};
  p96ReadPixelArray(&ri3, 0, 0, &rp, 0, 1, 3, 1);
  EXPECT_EQ(bytes[6], 0xA1);
  EXPECT_EQ(bytes[8], 0xC3);
}

// Rows of every length from one pixel to past several 4-pixel steps, read from several
// columns on: 24 to 32 bits and back, each pixel as p96ReadPixel gives it, alpha 0, and
// nothing written past the row.
TEST(BitMap, TrueColourRowsConvertEveryPixelAtAnyWidthAndColumn) {
  constexpr uint32_t kWidth = 40;
  auto src = rgb(kWidth, 1);
  auto words = AllocBitMap(kWidth, 1, 32, BMF_ARGB32, nullptr);
  for (uint32_t x = 0; x < kWidth; ++x) {
    // The factors give the three channels different values that change from column to column, so a
    // swapped channel or a shifted pixel shows up.
    put_rgb(src.get(), x, 0, 0x010203u * (x + 1) ^ 0x80F01Fu);
    // The alpha byte is set to A5 on purpose: it must not turn up in the three-byte output.
    const uint32_t w = 0xA5000000u | (0x030201u * (x + 7) ^ 0x1FF080u);
    std::memcpy(words->row(0) + x * 4, &w, 4);
  }
  RastPort from_rgb, from_words;
  from_rgb.BitMap = src.get();
  from_words.BitMap = words.get();
  for (uint32_t x0 : {0u, 1u, 3u}) {
    for (uint32_t n = 1; x0 + n <= kWidth; ++n) {
      SCOPED_TRACE(testing::Message() << "from column " << x0 << ", " << n << " pixels");
      // Two spare words behind the row hold a known pattern. A conversion that works in steps of
      // four pixels and overshoots the end would overwrite it.
      std::vector<uint32_t> out(n + 2, 0xDEADBEEFu);
      RenderInfo to_words{out.data(), static_cast<int32_t>(4 * (n + 2)), RGBFB_A8R8G8B8};
      p96ReadPixelArray(&to_words, 0, 0, &from_rgb, x0, 0, n, 1);
      for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], p96ReadPixel(&from_rgb, x0 + i, 0));
      EXPECT_EQ(out[n], 0xDEADBEEFu);

      // Six spare bytes do the same for the 24-bit direction, and the first of them is checked
      // below.
      std::vector<uint8_t> bytes(3 * n + 6, 0xEE);
      RenderInfo to_rgb{bytes.data(), static_cast<int32_t>(bytes.size()), RGBFB_R8G8B8};
      p96ReadPixelArray(&to_rgb, 0, 0, &from_words, x0, 0, n, 1);
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = p96ReadPixel(&from_words, x0 + i, 0);
        EXPECT_EQ(bytes[3 * i], static_cast<uint8_t>(v >> 16));
        EXPECT_EQ(bytes[3 * i + 1], static_cast<uint8_t>(v >> 8));
        EXPECT_EQ(bytes[3 * i + 2], static_cast<uint8_t>(v));
      }
      EXPECT_EQ(bytes[3 * n], 0xEE);
    }
  }
}

TEST(BitMap, ScalerFillsExactlyThePredictedSize) {
  struct Case { uint32_t sw, sh, dw, dh; };
  // The cases cover a reduction, slightly uneven proportions, a source one pixel wide, an
  // enlargement and an unchanged size.
  for (Case c : {Case{640, 480, 160, 120}, Case{333, 250, 159, 120}, Case{1, 1000, 1, 120},
                 Case{100, 50, 160, 80}, Case{7, 5, 7, 5}}) {
    auto src = rgb(c.sw, c.sh);
    for (uint32_t y = 0; y < c.sh; ++y)
      for (uint32_t x = 0; x < c.sw; ++x) put_rgb(src.get(), x, y, 0x102030);
    // The scale is destination factor over source factor, so 640 * 160 / 640 = 160. The
    // destination is allocated from this prediction, which therefore has to agree with what
    // BitMapScale fills.
    const uint32_t xs = ScalerDiv(c.sw, c.dw, c.sw);
    const uint32_t ys = ScalerDiv(c.sh, c.dh, c.sh);
    EXPECT_EQ(xs, c.dw);
    EXPECT_EQ(ys, c.dh);
    auto dst = AllocBitMap(xs, ys, 24, BMF_MINPLANES, src.get());
    BitScaleArgs a;
    a.bsa_SrcWidth = c.sw; a.bsa_SrcHeight = c.sh;
    a.bsa_XSrcFactor = c.sw; a.bsa_YSrcFactor = c.sh;
    a.bsa_DestWidth = c.dw; a.bsa_DestHeight = c.dh;
    a.bsa_XDestFactor = c.dw; a.bsa_YDestFactor = c.dh;
    a.bsa_SrcBitMap = src.get();
    a.bsa_DestBitMap = dst.get();
    BitMapScale(&a);
    EXPECT_EQ(a.bsa_DestWidth, xs);
    // Every destination pixel was written (the bitmap starts cleared).
    const uint8_t* last = dst->row(ys - 1) + (xs - 1) * 3;
    // The source has a single colour, so any weighting of neighbours keeps it. A last pixel that
    // was never reached would still be 0.
    EXPECT_EQ(last[0], 0x10);
    EXPECT_EQ(last[2], 0x30);
  }
}

TEST(BitMap, ScreenIsTrueColourWithAPlainMode) {
  Screen* s = LockPubScreen(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GetVPModeID(&s->ViewPort), 0u);
  EXPECT_EQ(s->ViewPort.ColorMap, &s->ColorMap);
  // The view port and the colour map point at each other, and both links must lead back into the
  // same screen.
  EXPECT_EQ(s->ColorMap.cm_vp, &s->ViewPort);
  uint32_t c[3];
  // GetRGB32 delivers three 32-bit values per entry with the colour in the top bits, hence the
  // shift by 24.
  GetRGB32(&s->ColorMap, 255, 1, c);
  EXPECT_EQ(c[0] >> 24, 0xFFu);
}

}  // namespace
