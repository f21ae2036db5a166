// JPEG XL decoding through libjxl: files made by cjxl, bare and in the container, decode to
// their lossless sources, alpha over white, colour profiles to sRGB, the orientation
// applied, an animation to its first frame; a lossy file stays near its source; broken and
// oversized files are refused without a word on the terminal.
#include <cmath>

#include "coded_fixtures.h"

using namespace fixtures;

namespace {

enum class Source { Plain, Alpha, Wide, Turned };

struct JxlCase {
  const char* file;
  Source source;
};

class JxlFile : public ::testing::TestWithParam<JxlCase> {};

TEST_P(JxlFile, DecodesExactlyToItsSource) {
  const JxlCase& c = GetParam();
  const Decoded d = decode(data_file(c.file));
  ASSERT_TRUE(d.ok) << d.reason;
  const bool turned = c.source == Source::Turned;
  EXPECT_EQ(d.picture.width, turned ? kH : kW);
  EXPECT_EQ(d.picture.height, turned ? kW : kH);
  const std::vector<Rgb> expected = c.source == Source::Plain   ? picture_7x5()
                                    : c.source == Source::Alpha ? alpha_7x5_over_white()
                                    : c.source == Source::Wide  ? wide_7x5_in_srgb()
                                                                : turned_7x5_clockwise();
  // Through a profile, LittleCMS and the reference (Qt's colour transform) round apart.
  if (c.source == Source::Wide) {
    ASSERT_EQ(d.pixels.size(), expected.size());
    EXPECT_LE(max_difference(d.pixels, expected), 2) << describe(d.pixels) << "\n" << describe(expected);
  } else {
    EXPECT_EQ(d.pixels, expected) << describe(d.pixels) << "\n" << describe(expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, JxlFile,
                         ::testing::Values(JxlCase{"rgb.jxl", Source::Plain},
                                           JxlCase{"rgb-container.jxl", Source::Plain},
                                           JxlCase{"rgba.jxl", Source::Alpha},
                                           JxlCase{"icc.jxl", Source::Wide},
                                           JxlCase{"turned.jxl", Source::Turned},
                                           JxlCase{"animation.jxl", Source::Plain}));

TEST(Jxl, ALossyFileIsRenderedInSrgbNearItsSource) {
  const Decoded d = decode(data_file("lossy.jxl"));
  ASSERT_TRUE(d.ok) << d.reason;
  const std::vector<Rgb> source = picture_7x5();
  ASSERT_EQ(d.pixels.size(), source.size());
  double squares = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    squares += std::pow(d.pixels[i].r - source[i].r, 2) + std::pow(d.pixels[i].g - source[i].g, 2) +
               std::pow(d.pixels[i].b - source[i].b, 2);
  }
  const double psnr = 10 * std::log10(255.0 * 255.0 / (squares / (source.size() * 3.0)));
  // At distance 1 cjxl keeps this small, steep picture at 27.7 dB (the same as djxl's
  // decode); a decode in the wrong colour space (linear light, say) falls far below.
  EXPECT_GT(psnr, 25.0) << describe(d.pixels);
}

// A bare codestream header of w x h with default metadata and no frame: the size fields
// as the format packs them, least significant bit first.
std::vector<uint8_t> header_of(uint32_t w, uint32_t h, bool default_metadata = true) {
  std::vector<uint8_t> bytes = {0xFF, 0x0A};
  int n = 0;
  auto put = [&](uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++n) {
      if (n % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (n % 8));
    }
  };
  auto put_side = [&](uint32_t side) {  // the 30-bit form of the size field
    put(3, 2);
    put(side - 1, 30);
  };
  put(0, 1);  // not a small picture
  put_side(h);
  put(0, 3);  // no aspect ratio: the width follows
  put_side(w);
  put(default_metadata ? 1 : 0, 1);  // all metadata at its defaults, or zeros that libjxl rejects
  bytes.resize(bytes.size() + 8, 0);
  return bytes;
}

TEST(Jxl, BrokenAndOversizedFilesAreRefusedQuietly) {
  const std::vector<uint8_t> bare = data_file("rgba.jxl");
  const std::vector<uint8_t> boxed = data_file("rgb-container.jxl");
  std::vector<uint8_t> scrambled = bare;
  for (std::size_t i = 12; i < scrambled.size(); ++i) scrambled[i] ^= 0x5A;
  const Refusal cases[] = {
      {"codestream cut in half", cut(bare, bare.size() / 2), kDefaultDecodeLimit, "damaged data: "},
      {"container cut before its codestream ends", cut(boxed, boxed.size() - 10), kDefaultDecodeLimit, "damaged data: "},
      {"signature only", cut(bare, 2), kDefaultDecodeLimit, "damaged data: "},
      {"scrambled codestream", scrambled, kDefaultDecodeLimit, "damaged data: "},
      {"7 x 5 past a limit of 100 bytes", bare, 100, "too large: "},
      {"a side of 65536 in the header", header_of(65536, 8), kDefaultDecodeLimit, "too large: 65536 x 8"},
      {"metadata with a white point of 0", header_of(8, 8, false), kDefaultDecodeLimit, "damaged data: "},
      {"40000 x 40000 in the header", header_of(40000, 40000), kDefaultDecodeLimit, "too large: 40000 x 40000"},
  };
  expect_refused_quietly(cases);
}

}  // namespace
