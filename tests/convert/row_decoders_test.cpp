// The row decoders: pens to packed RGB for plain, EHB and both HAM forms, also in place.
#include "convert/row_decoders.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Decoder = uint8_t* (*)(const uint8_t*, const uint8_t*, uint8_t*, uint16_t);
using Rgb = std::array<uint8_t, 3>;

// Entry n = (n, 0x80 + n, 0xFF - n), entry 0 black unless given.
std::vector<uint8_t> palette(Rgb entry0 = {0, 0, 0}) {
  // The vector starts zeroed and holds 256 entries of three bytes, red first.
  std::vector<uint8_t> p(256 * 3);
  for (int n = 0; n < 256; ++n) {
    p[n * 3] = static_cast<uint8_t>(n);
    // The cast wraps from n = 0x80 on: entry 0xFF gets 0x17F cut to 0x7F.
    p[n * 3 + 1] = static_cast<uint8_t>(0x80 + n);
    p[n * 3 + 2] = static_cast<uint8_t>(0xFF - n);
  }
  // Copied after the loop, which has just given entry 0 the values (0, 0x80, 0xFF).
  std::memcpy(p.data(), entry0.data(), 3);
  return p;
}

// Decodes one row into a separate buffer and regroups the bytes by pixel. The count goes through
// uint16_t, so pens may hold at most 65535 entries.
std::vector<Rgb> decode(Decoder d, const std::vector<uint8_t>& pens, const std::vector<uint8_t>& pal) {
  // One byte more than the row needs: it must still be 0xEE afterwards, which shows a write just
  // past the end.
  std::vector<uint8_t> out(pens.size() * 3 + 1, 0xEE);
  uint8_t* end = d(pens.data(), pal.data(), out.data(), static_cast<uint16_t>(pens.size()));
  EXPECT_EQ(end, out.data() + pens.size() * 3);
  EXPECT_EQ(out.back(), 0xEE) << "wrote past the row";
  std::vector<Rgb> rgb(pens.size());
  for (std::size_t i = 0; i < pens.size(); ++i) std::memcpy(rgb[i].data(), &out[i * 3], 3);
  return rgb;
}

TEST(RowDecoders, EachDecoderTurnsPensIntoTheStatedColours) {
  const auto pal = palette({0x10, 0x20, 0x30});
  struct Case {
    const char* what;
    Decoder decoder;
    std::vector<uint8_t> pens;
    std::vector<Rgb> rgb;
  };
  // EHB 0x3F is 0x20 plus entry 0x1F, (0x1F, 0x9F, 0xE0), halved with the low bit dropped to
  // (0x0F, 0x4F, 0x70). In HAM6 the top two of six bits choose blue (1), red (2) or green (3), and
  // the low four become the high nibble: 0x2F sets red to 0xF0. In HAM8 the low six bits are
  // shifted left by two: 0x81 sets red to 1 << 2 = 0x04.
  const Case cases[] = {
      {"plain: all 8 bits index", convert_8bit, {0, 5, 0xFF}, {{0x10, 0x20, 0x30}, {5, 0x85, 0xFA}, {0xFF, 0x7F, 0}}},
      {"EHB: 0x05 is entry 5, 0x25 entry 5 halved", convert_ehb, {0x05, 0x25, 0x3F},
       {{5, 0x85, 0xFA}, {2, 0x42, 0x7D}, {0x0F, 0x4F, 0x70}}},
      {"HAM6: a modify pen first takes the rest from entry 0", convert_ham6, {0x1F},
       {{0x10, 0x20, 0xF0}}},
      {"HAM6: control 0 in mid-row replaces all three", convert_ham6, {0x2F, 0x03, 0x3A},
       {{0xF0, 0x20, 0x30}, {3, 0x83, 0xFC}, {3, 0xA0, 0xFC}}},
      {"HAM8: 0x7F is blue 0xFC", convert_ham8, {0x7F}, {{0x10, 0x20, 0xFC}}},
      {"HAM8: red, green and a load", convert_ham8, {0x81, 0xC2, 0x3F, 0xFF},
       {{0x04, 0x20, 0x30}, {0x04, 0x08, 0x30}, {0x3F, 0xBF, 0xC0}, {0x3F, 0xFC, 0xC0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.decoder, c.pens, pal), c.rgb) << c.what;
}

TEST(RowDecoders, Ham6FromABlackEntryZeroGivesTheDocumentedRow) {
  const std::vector<Rgb> expected = {{0x00, 0x00, 0xF0}, {0xF0, 0x00, 0xF0}, {0xF0, 0xF0, 0xF0}};
  EXPECT_EQ(decode(convert_ham6, {0x1F, 0x2F, 0x3F}, palette()), expected);
}

TEST(RowDecoders, EveryRowStartsFromEntryZero) {
  const auto pal = palette({1, 2, 3});
  // The result is dropped; this row only changes all three components, so that a decoder keeping
  // its last colour between calls would fail the next two checks.
  decode(convert_ham8, {0x85, 0xC7, 0x7F}, pal);
  EXPECT_EQ(decode(convert_ham8, {0x45}, pal), (std::vector<Rgb>{{1, 2, 0x14}}));
  EXPECT_EQ(decode(convert_ham6, {0x25}, pal), (std::vector<Rgb>{{0x50, 2, 3}}));
}

TEST(RowDecoders, ACountOfZeroWritesNothing) {
  const auto pal = palette();
  uint8_t pen = 1;
  uint8_t out[3] = {9, 9, 9};
  for (Decoder d : {convert_8bit, convert_ehb, convert_ham6, convert_ham8}) {
    EXPECT_EQ(d(&pen, pal.data(), out, 0), out);
    EXPECT_EQ(out[0], 9);
  }
}

// The writers read the pen row into the output buffer at (2 x count + 3) & ~3 and decode
// over it; the result must not depend on that, nor on the buffer's alignment.
TEST(RowDecoders, DecodingInPlaceAtOddAndEvenAddressesGivesTheSameRow) {
  const auto pal = palette({0x11, 0x22, 0x33});
  for (Decoder d : {convert_8bit, convert_ehb, convert_ham6, convert_ham8}) {
    for (const uint16_t count : {1, 2, 3, 7, 64, 1001}) {
      std::vector<uint8_t> pens(count);
      // The cast wraps the product at 256, so longer rows mix loads, modifies and halved pens.
      for (uint16_t i = 0; i < count; ++i) pens[i] = static_cast<uint8_t>(i * 37 + i / 3);
      // The expected row comes from the same decoder with pens and output in separate buffers.
      std::vector<uint8_t> reference(count * 3);
      d(pens.data(), pal.data(), reference.data(), count);
      for (const std::size_t misalign : {0, 1, 2, 3}) {
        std::vector<uint8_t> buffer(3 * count + 31 + misalign, 0xEE);
        uint8_t* row = buffer.data() + misalign;
        // For 7 pens the offset is 16: pens lie at 16 to 22 and output at 0 to 20. Pixel i ends at
        // 3i + 2, below the next unread pen at 16 + i + 1 or later.
        uint8_t* pen_area = row + pen_row_offset(count);
        std::memcpy(pen_area, pens.data(), count);
        EXPECT_EQ(d(pen_area, pal.data(), row, count), row + 3 * count);
        EXPECT_EQ(0, std::memcmp(row, reference.data(), reference.size()))
            << "count " << count << " misalign " << misalign;
      }
    }
  }
}

// 65535 pens make 196605 bytes, so an offset or counter kept in 16 bits would wrap; the last pixel
// shows that the end was reached.
TEST(RowDecoders, TheLargestCountIsDecodedWhole) {
  const auto pal = palette();
  std::vector<uint8_t> pens(65535, 0x21);
  const auto rgb = decode(convert_8bit, pens, pal);
  EXPECT_EQ(rgb.back(), (Rgb{0x21, 0xA1, 0xDE}));
}

}  // namespace
