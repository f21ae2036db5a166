// PCX decoding: every layout real files use, to exactly the pixels ImageMagick (and, where
// it reads them, Pillow) gives for the same file; cut and hostile files refused.
#include "picture/formats/pcx_reader.h"
#include "reference.h"

using namespace fixtures;

namespace {

const char* const kFixtures[] = {
    "pillow-mono.pcx", "pillow-grey.pcx", "pillow-palette256.pcx", "pillow-rgb.pcx", "magick-rgb.pcx",
    "magick-rgba.pcx", "magick-palette256.pcx", "ega-4-planes.pcx", "ega-3-planes-version-2.pcx",
    "ega-2-planes-padded.pcx", "packed-4-bits.pcx", "packed-2-bits-version-0.pcx", "mono-window.pcx",
    "rgb-uncompressed.pcx", "rgb-padded.pcx",
};

// A 128-byte header: window (0, 0)-(w-1, h-1), the header palette 0x10, 0x20, 0x30, ...
std::vector<uint8_t> header(uint8_t bits, uint8_t planes, uint16_t line, uint16_t w, uint16_t h,
                            uint8_t encoding = 1) {
  std::vector<uint8_t> f(128, 0);
  f[0] = 0x0A, f[1] = 5, f[2] = encoding, f[3] = bits;
  f[8] = static_cast<uint8_t>(w - 1), f[9] = static_cast<uint8_t>((w - 1) >> 8);
  f[10] = static_cast<uint8_t>(h - 1), f[11] = static_cast<uint8_t>((h - 1) >> 8);
  for (int i = 0; i < 48; ++i) f[16 + i] = static_cast<uint8_t>(0x10 * (i + 1));
  f[65] = planes;
  f[66] = static_cast<uint8_t>(line), f[67] = static_cast<uint8_t>(line >> 8);
  return f;
}

std::vector<uint8_t> with(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

}  // namespace

TEST(Pcx, EveryLayoutGivesTheReferencePixels) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const Reference ref = reference("pcx", name);
    const Decoded d = decode_with(decode_pcx, ref.file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.picture.width, 13u);
    EXPECT_EQ(d.picture.height, 7u);
    EXPECT_EQ(describe(d.pixels), describe(ref.pixels));
    // Loading chooses the same decoder by the content.
    EXPECT_EQ(describe(decode(ref.file).pixels), describe(ref.pixels));
    EXPECT_TRUE(looks_like_pcx(ref.file));
  }
}

TEST(Pcx, PalettePicturesDeliverTheirColours) {
  struct {
    const char* name;
    std::size_t colours;
  } const table[] = {{"pillow-mono.pcx", 2}, {"ega-4-planes.pcx", 16}, {"ega-3-planes-version-2.pcx", 8},
                     {"packed-2-bits-version-0.pcx", 4}, {"pillow-palette256.pcx", 256}, {"pillow-rgb.pcx", 0}};
  for (const auto& row : table) {
    const Decoded d = decode_with(decode_pcx, reference("pcx", row.name).file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.picture.cregs.size(), row.colours * 3) << row.name;
  }
}

TEST(Pcx, EightBitsWithoutAPaletteAreGrey) {
  // Two pixels, a run of two 0x40 and a literal 0x90, no 0x0C palette at the end.
  const Decoded d = decode_with(decode_pcx, with(header(8, 1, 4, 3, 1), {0xC2, 0x40, 0x90, 0x00}));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(describe(d.pixels), describe({{0x40, 0x40, 0x40}, {0x40, 0x40, 0x40}, {0x90, 0x90, 0x90}}));
  EXPECT_TRUE(d.picture.cregs.empty());
}

TEST(Pcx, FilesCutShortAreDamaged) {
  for (const char* name : kFixtures) {
    const std::vector<uint8_t> file = reference("pcx", name).file;
    const bool palette = file.size() > 128 + 769 && file[file.size() - 769] == 0x0C;
    // Without its palette an 8-bit file would be read as grey; cut inside the pixels only.
    const std::size_t end = palette ? file.size() - 769 : file.size();
    for (std::size_t size : {std::size_t{0}, std::size_t{127}, 128 + (end - 128) / 2, end - 1}) {
      if (palette && size > 128) continue;
      SCOPED_TRACE(testing::Message() << name << " cut to " << size);
      const Decoded d = decode_with(decode_pcx, cut(file, size));
      EXPECT_FALSE(d.ok);
      EXPECT_TRUE(starts_with(d.reason, "damaged data")) << d.reason;
    }
  }
}

TEST(Pcx, HostileFilesAreRefusedWithAReason) {
  std::vector<uint8_t> backwards = header(8, 3, 4, 3, 1);
  backwards[8] = 0, backwards[4] = 5;  // Xmin 5, Xmax 0
  std::vector<uint8_t> version = header(8, 3, 4, 3, 1);
  version[1] = 7;
  struct {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;
  } const table[] = {
      {"header cut", cut(header(8, 3, 4, 3, 1), 100), "damaged data: PCX header cut short"},
      {"unknown version", version, "unknown format: PCX version 7, encoding 1"},
      {"8 bits in 2 planes", header(8, 2, 4, 3, 1), "unknown format: PCX of 8 bit x 2 planes"},
      {"4 bits in 4 planes", header(4, 4, 4, 3, 1), "unknown format: PCX of 4 bit x 4 planes"},
      // Found by fuzzing: no planes at all needed no data, and a large window came out blank.
      {"no planes", header(1, 0, 26344, 7934, 2047), "unknown format: PCX of 1 bit x 0 planes"},
      {"window backwards", backwards, "damaged data: PCX window ends before it starts"},
      {"lines too short", with(header(8, 3, 2, 3, 1), {1, 2, 3, 4, 5, 6}), "damaged data: PCX lines shorter than the picture"},
      {"a run-length stream cut after a run byte", with(header(8, 1, 4, 4, 1), {0xC3}), "damaged data: PCX pixel data ends early"},
      {"sides beyond the limit", header(8, 1, 65534, 65535, 65535), "too large: 65535 x 65535"},
      {"a lying stream", with(header(8, 3, 4000, 4000, 4000), {0xFF, 1}), "damaged data: PCX pixel data ends early"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Decoded d = decode_with(decode_pcx, row.file, std::size_t{64} << 20);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason, row.reason);
  }
}
