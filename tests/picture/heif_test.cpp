// HEIF decoding through libheif: HEIC and AVIF files made by heif-enc and avifenc decode to
// their lossless sources, alpha over white, colour profiles and nclx colour spaces to sRGB, the file's own turn
// applied once; broken and oversized files are refused without a word on the terminal.
#include <cstring>

#include "coded_fixtures.h"

using namespace fixtures;

namespace {

enum class Source { Plain, Alpha, Wide, DisplayP3 };

struct HeifCase {
  const char* file;
  Source source;
  // HEVC's RGB to YCbCr step rounds by 1, which the profile's steep dark end widens; AVIF
  // lossless stays in RGB.
  int tolerance;
};

class HeifFile : public ::testing::TestWithParam<HeifCase> {};

TEST_P(HeifFile, DecodesToItsSource) {
  const HeifCase& c = GetParam();
  const Decoded d = decode(data_file(c.file));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.picture.width, kW);
  EXPECT_EQ(d.picture.height, kH);
  EXPECT_TRUE(d.picture.cregs.empty());
  const std::vector<Rgb> expected = c.source == Source::Plain   ? picture_7x5()
                                    : c.source == Source::Alpha ? alpha_7x5_over_white()
                                    : c.source == Source::Wide  ? wide_7x5_in_srgb()
                                                                : picture_7x5_in_srgb(QColorSpace::DisplayP3);
  EXPECT_LE(max_difference(d.pixels, expected), c.tolerance)
      << describe(d.pixels) << "\n" << describe(expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HeifFile,
    ::testing::Values(HeifCase{"rgb.heic", Source::Plain, 1}, HeifCase{"rgba.heic", Source::Alpha, 1},
                      HeifCase{"icc.heic", Source::Wide, 6}, HeifCase{"rgb.avif", Source::Plain, 0},
                      HeifCase{"premultiplied.heic", Source::Alpha, 2},
                      HeifCase{"rgba.avif", Source::Alpha, 0}, HeifCase{"icc.avif", Source::Wide, 1},
                      HeifCase{"p3.avif", Source::DisplayP3, 1}));

TEST(Heif, TheFileTurnIsAppliedOnceThoughExifSaysItToo) {
  const Decoded d = decode(data_file("turned.avif"));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.picture.width, kH);
  EXPECT_EQ(d.picture.height, kW);
  EXPECT_EQ(d.pixels, turned_7x5_clockwise()) << describe(d.pixels);
}

// Overwrites the sides of the file's first ispe property.
std::vector<uint8_t> with_coded_size(std::vector<uint8_t> bytes, uint32_t w, uint32_t h) {
  const uint8_t* ispe = static_cast<const uint8_t*>(memmem(bytes.data(), bytes.size(), "ispe", 4));
  EXPECT_NE(ispe, nullptr);
  if (ispe == nullptr) return bytes;
  const std::size_t at = static_cast<std::size_t>(ispe - bytes.data()) + 8;
  for (int i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
    bytes[at + 4 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
  }
  return bytes;
}

// The same file with the output size its grid descriptor (in the idat box) states changed.
std::vector<uint8_t> with_grid_size(std::vector<uint8_t> bytes, uint16_t w, uint16_t h) {
  const uint8_t* idat = static_cast<const uint8_t*>(memmem(bytes.data(), bytes.size(), "idat", 4));
  EXPECT_NE(idat, nullptr);
  if (idat == nullptr) return bytes;
  const std::size_t at = static_cast<std::size_t>(idat - bytes.data()) + 4 + 4;
  bytes[at] = static_cast<uint8_t>(w >> 8), bytes[at + 1] = static_cast<uint8_t>(w);
  bytes[at + 2] = static_cast<uint8_t>(h >> 8), bytes[at + 3] = static_cast<uint8_t>(h);
  return bytes;
}

// The same file with the number of tiles its grid descriptor states changed.
std::vector<uint8_t> with_grid_tiles(std::vector<uint8_t> bytes, uint8_t rows, uint8_t columns) {
  const uint8_t* idat = static_cast<const uint8_t*>(memmem(bytes.data(), bytes.size(), "idat", 4));
  EXPECT_NE(idat, nullptr);
  if (idat == nullptr) return bytes;
  const std::size_t at = static_cast<std::size_t>(idat - bytes.data()) + 4 + 2;
  bytes[at] = static_cast<uint8_t>(rows - 1), bytes[at + 1] = static_cast<uint8_t>(columns - 1);
  return bytes;
}

TEST(Heif, BrokenAndOversizedFilesAreRefusedQuietly) {
  const std::vector<uint8_t> heic = data_file("rgb.heic");
  const std::vector<uint8_t> avif = data_file("rgba.avif");
  const Refusal cases[] = {
      {"HEIC cut in half", cut(heic, heic.size() / 2), kDefaultDecodeLimit, "damaged data: "},
      {"AVIF cut before its last bytes", cut(avif, avif.size() - 20), kDefaultDecodeLimit, "damaged data: "},
      {"HEIC with only its file-type box", cut(heic, 32), kDefaultDecodeLimit, "damaged data: "},
      {"a side of 65536", with_coded_size(heic, 65536, 5), kDefaultDecodeLimit, "too large: "},
      {"40000 x 40000 past the limit", with_coded_size(avif, 40000, 40000), kDefaultDecodeLimit, "too large: "},
      {"7 x 5 past a limit of 100 bytes", heic, 100, "too large: "},
      // libheif would make the grid's canvas as its descriptor says, gigabytes for a 7 x 5.
      {"a grid of 60000 x 60000 on a 7 x 5 picture", with_grid_size(heic, 60000, 60000),
       kDefaultDecodeLimit, "too large: 60000 x 60000"},
      {"the fuzzer's grid of 64248 x 65530", data_file("fuzz-grid-oversized.heic"),
       kDefaultDecodeLimit, "too large: 64248 x 65530"},
      // Each tile costs libheif a decoder of its own: tiles are counted before any is read.
      {"a grid of 255 x 255 tiles", with_grid_tiles(with_grid_size(heic, 4080, 4080), 255, 255),
       kDefaultDecodeLimit, "too large: 4080 x 4080 in 65025 tiles"},
      {"a grid of 80 x 80 tiles", with_grid_tiles(with_grid_size(heic, 1280, 1280), 80, 80),
       kDefaultDecodeLimit, "too large: 1280 x 1280 in 6400 tiles"},
  };
  expect_refused_quietly(cases);
}

TEST(Heif, FilesTheFuzzerFoundLeakNothing) {
  // Broken AVIF files on which the AV1 decoder, and the reading of unknown nclx code
  // points, once leaked; the sanitizer build sees a leak again. The second still decodes.
  const Decoded broken = decode(data_file("fuzz-av1-leak.avif"));
  EXPECT_EQ(broken.reason, "damaged data: the coded HEIF picture cannot be decoded");
  const Decoded odd_colours = decode(data_file("fuzz-nclx-leak.avif"));
  EXPECT_TRUE(odd_colours.ok) << odd_colours.reason;
}

// libheif decodes in a child process, which a stop request ends.
TEST(Heif, AStopRequestEndsTheDecode) {
  for (const char* name : {"rgb.heic", "rgb.avif"}) {
    SCOPED_TRACE(name);
    expect_a_stop_ends_it(data_file(name));
  }
}

TEST(Heif, OtherIsoFilesAreNotTakenForHeif) {
  // An MP4 video's file-type box: no picture brand.
  const uint8_t mp4[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                         'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
  const Decoded d = decode(mp4);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason.find("HEIF"), std::string::npos) << d.reason;
}

}  // namespace
