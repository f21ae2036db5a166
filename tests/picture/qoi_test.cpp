// QOI decoding: ffmpeg's files (every op, 3 and 4 channels) to exactly ffmpeg's pixels, the
// ops' wrap-around arithmetic by the format's rule, and cut or hostile streams refused.
#include "picture/formats/qoi_reader.h"
#include "reference.h"

using namespace fixtures;

namespace {

// Builds a stream from the 14-byte header, the given ops and the end marker. Nothing checks that
// the ops fill w x h pixels, so a test can make the two disagree.
std::vector<uint8_t> qoi(uint32_t w, uint32_t h, uint8_t channels, std::initializer_list<uint8_t> ops,
                         bool end_marker = true) {
  std::vector<uint8_t> f = {'q', 'o', 'i', 'f'};
  // Width, then height, each with its highest byte first.
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(v >> s));
  // The second byte is the colour space, which ends the header.
  f.insert(f.end(), {channels, 0});
  f.insert(f.end(), ops);
  // Left out, the stream stops right after the ops, so a test can end it inside an op or put other
  // bytes in the marker's place.
  if (end_marker) f.insert(f.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return f;
}

}  // namespace

TEST(Qoi, FfmpegFilesGiveFfmpegsPixels) {
  struct {
    const char* name;
    uint32_t width, height;
  } const table[] = {{"rgb.qoi", 13, 7}, {"rgba.qoi", 13, 7}, {"rgb-noise.qoi", 61, 37}, {"rgba-noise.qoi", 61, 37}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Reference ref = reference("qoi", row.name);
    const Decoded d = decode_with(decode_qoi, ref.file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.picture.width, row.width);
    EXPECT_EQ(d.picture.height, row.height);
    // No tolerance here, unlike the PSD fixtures: QOI is lossless, so even the noise pictures must
    // match exactly.
    EXPECT_EQ(describe(d.pixels), describe(ref.pixels));
    // Loading chooses the same decoder by the content.
    EXPECT_EQ(describe(decode(ref.file).pixels), describe(ref.pixels));
    EXPECT_TRUE(d.picture.cregs.empty());
  }
}

// DIFF stores each difference plus 2 in two bits, so fields 0, 1 and 3 mean -2, -1 and +1. LUMA
// stores green plus 32, then red and blue relative to green plus 8: 0x0F gives -8 and +7. The
// INDEX slot is 3145 % 64 = 9; alpha 255 counts in it even with 3 channels. RUN stores its length
// minus 1, so 0xC0 repeats one pixel and 0xC2 three.
TEST(Qoi, OpsFollowTheFormatsArithmetic) {
  struct {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<Rgb> expected;
  } const table[] = {
      // DIFF -2, -1, +1 from the start colour (0, 0, 0) wraps to 254, 255, 1.
      {"DIFF wraps", qoi(1, 1, 3, {0x40 | 0 << 4 | 1 << 2 | 3}), {{254, 255, 1}}},
      // LUMA: green -32, red and blue -32 + (-8) and -32 + 7.
      {"LUMA", qoi(2, 1, 3, {0xFE, 100, 100, 100, 0x80, 0x0F}), {{100, 100, 100}, {60, 68, 75}}},
      // INDEX of a colour seen before; a RUN repeats the last pixel.
      {"INDEX and RUN", qoi(4, 1, 3, {0xFE, 10, 20, 30, 0xFE, 1, 2, 3, (10 * 3 + 20 * 5 + 30 * 7 + 255 * 11) % 64, 0xC0}),
       {{10, 20, 30}, {1, 2, 3}, {10, 20, 30}, {10, 20, 30}}},
      // The index starts as transparent black: over white with 4 channels, black with 3.
      {"empty index, 4 channels", qoi(1, 1, 4, {0x05}), {{255, 255, 255}}},
      {"empty index, 3 channels", qoi(1, 1, 3, {0x05}), {{0, 0, 0}}},
      {"RGBA over white", qoi(1, 1, 4, {0xFF, 200, 100, 0, 128}),
       {{over_white_ref(200, 128), over_white_ref(100, 128), over_white_ref(0, 128)}}},
      {"a run across rows", qoi(2, 2, 3, {0xFE, 7, 8, 9, 0xC2}), {{7, 8, 9}, {7, 8, 9}, {7, 8, 9}, {7, 8, 9}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Decoded d = decode_with(decode_qoi, row.file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(describe(d.pixels), describe(row.expected));
  }
}

TEST(Qoi, CutAndHostileStreamsAreRefused) {
  const std::vector<uint8_t> real = reference("qoi", "rgba-noise.qoi").file;
  // Cutting 3 bytes leaves the ops whole and hits only the marker, while 13 bytes are one short of
  // the header. In the row without a marker the picture is complete after one RGB op, but the
  // eight bytes that follow end in 0 instead of 1. 0xC2 asks for three pixels where two exist.
  struct {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;
  } const table[] = {
      {"header cut", cut(real, 13), "damaged data: QOI header cut short"},
      {"cut inside the ops", cut(real, real.size() / 2), "damaged data: QOI data ends early"},
      {"cut inside the end marker", cut(real, real.size() - 3), "damaged data: QOI end marker missing"},
      {"no end marker", qoi(1, 1, 3, {0xFE, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}, false), "damaged data: QOI end marker missing"},
      {"RGBA op cut", qoi(1, 1, 4, {0xFF, 1, 2}, false), "damaged data: QOI data ends early"},
      {"a run past the end", qoi(2, 1, 3, {0xC2}), "damaged data: a QOI run goes past the picture's end"},
      {"5 channels", qoi(1, 1, 5, {0xC0}), "damaged data: QOI with a channel count other than 3 or 4"},
      {"a side of 0", qoi(0, 1, 3, {}), "damaged data: picture of 0 x 1"},
      {"sides beyond 65535", qoi(70000, 1, 3, {0xFD}), "too large: 70000 x 1"},
      {"beyond the limit", qoi(5000, 5000, 3, {0xFD}), "too large: 5000 x 5000"},
      {"a lying size", qoi(4000, 4000, 3, {0xFD, 0xFD}), "damaged data: QOI data ends early"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // 4000 x 4000 at four bytes a pixel is 64000000 bytes, just under this limit of 67108864, so
    // the lying size reaches the ops. Its two 0xFD runs of 62 pixels supply 124 of 16 million.
    const Decoded d = decode_with(decode_qoi, row.file, std::size_t{64} << 20);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason, row.reason);
  }
}
