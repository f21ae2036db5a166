// TGA decoding: every image type, depth, colour map and origin to exactly the pixels Pillow
// (or, where it cannot, ImageMagick) reads from the same file, alpha only where the file
// says it means something, and cut or hostile files refused.
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageWriter>

#include "picture/formats/tga_reader.h"
#include "reference.h"

using namespace fixtures;

namespace {

// Each test obtains a TGA file as bytes, either a checked-in fixture with its reference pixels or
// one built in memory from header() and with(), and checks the pixels, the colour map or the exact
// refusal. Most decodes call decode_tga directly through decode_with, so that detection plays no
// part; decode is used where the choice of decoder by content is itself tested. The last two tests
// decode nothing and only ask looks_like_tga and has_tga_header whether bytes count as TGA. The
// names listed here drive both the pixel test and the cutting test, so a fixture added to the list
// must be 13 x 7 and have its .rgba file beside it.
const char* const kFixtures[] = {
    "rgb24.tga", "rgb24-rle.tga", "rgb24-top-down.tga", "rgb24-right-to-left.tga",
    "rgb24-rle-no-footer.tga", "rgba32.tga", "rgba32-rle-top-down.tga", "rgba32-rle-top-right.tga",
    "rgba32-no-attribute-bits.tga", "rgba32-extension-no-alpha.tga", "rgba32-extension-alpha.tga",
    "rgb16-alpha-bit.tga", "rgb16-rle-no-attribute-bits.tga", "grey8.tga", "grey8-rle.tga",
    "grey-alpha16.tga", "mapped8.tga", "mapped8-rle.tga", "mapped8-alpha.tga",
    "mapped8-first-5-entries16.tga", "mapped8-rle-first-240.tga", "mapped8-entries32-alpha.tga",
};

// Lays out the 18 header bytes in file order, with 16-bit fields low byte first and the ID length
// and both origins 0. The default descriptor 0x20 sets only the top-down bit, so the pixels a test
// appends are in reading order. The default 3 x 2 picture needs 18 pixel bytes at 24 bits.
std::vector<uint8_t> header(uint8_t type, uint8_t depth, uint8_t descriptor = 0x20, uint16_t w = 3,
                            uint16_t h = 2, uint8_t map_type = 0, uint16_t first = 0, uint16_t length = 0,
                            uint8_t entry_bits = 0) {
  return {0, map_type, type, static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8),
          static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), entry_bits, 0, 0, 0, 0,
          static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
          static_cast<uint8_t>(h >> 8), depth, descriptor};
}

// Takes the file by value, so the caller's header stays unchanged and can be extended again.
std::vector<uint8_t> with(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

}  // namespace

TEST(Tga, EveryVariantGivesTheReferencePixels) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const Reference ref = reference("tga", name);
    const Decoded d = decode_with(decode_tga, ref.file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.picture.width, 13u);
    EXPECT_EQ(d.picture.height, 7u);
    // Comparing descriptions instead of pixel vectors makes a failure print readable colours.
    EXPECT_EQ(describe(d.pixels), describe(ref.pixels));
    // Loading chooses the same decoder by the content.
    EXPECT_EQ(describe(decode(ref.file).pixels), describe(ref.pixels));
    EXPECT_TRUE(looks_like_tga(ref.file));
  }
}

TEST(Tga, ColourMappedPicturesDeliverTheirMap) {
  const Decoded d = decode_with(decode_tga, reference("tga", "mapped8-first-5-entries16.tga").file);
  ASSERT_TRUE(d.ok) << d.reason;
  // Three values, red, green and blue, for each of 12 map entries.
  ASSERT_EQ(d.picture.cregs.size(), 12u * 3);
  for (const Rgb& p : d.pixels) {
    bool found = false;
    // A map value is the 8-bit level repeated in all four bytes of a 32-bit word, which the
    // multiplication reproduces: 0x08 becomes 0x08080808. Every decoded pixel must match one whole
    // entry, not three values from different ones.
    for (std::size_t i = 0; i < d.picture.cregs.size() && !found; i += 3)
      found = d.picture.cregs[i] == p.r * 0x01010101u && d.picture.cregs[i + 1] == p.g * 0x01010101u &&
              d.picture.cregs[i + 2] == p.b * 0x01010101u;
    EXPECT_TRUE(found) << describe({p});
  }
  EXPECT_TRUE(decode_with(decode_tga, reference("tga", "rgb24.tga").file).picture.cregs.empty());
}

TEST(Tga, PremultipliedAlphaIsCompositedAsSuch) {
  // One 32-bit pixel (blue 0x20, green 0x40, red 0x60, alpha 0x80) and an extension area
  // saying the alpha is premultiplied: colour + (255 - alpha) each.
  std::vector<uint8_t> f = with(header(2, 32, 0x28, 1, 1), {0x20, 0x40, 0x60, 0x80});
  // The extension area starts right after the 18-byte header and the 4 pixel bytes, so its offset
  // is 22.
  const auto ext = static_cast<uint32_t>(f.size());
  f.insert(f.end(), {0xEF, 0x01});  // 495
  // The size field's 2 bytes and these 492 zeros put the next byte, the attributes type, at offset
  // 494, the last of the area's 495 bytes. The value 4 there marks the alpha as premultiplied.
  f.resize(f.size() + 492);
  f.push_back(4);
  // The 26-byte footer: the extension offset in four bytes, a developer directory offset of 0,
  // then the signature.
  f.insert(f.end(), {static_cast<uint8_t>(ext), static_cast<uint8_t>(ext >> 8), 0, 0, 0, 0, 0, 0});
  // The explicit length keeps the closing NUL, which is part of the 18-byte signature.
  const std::string sig("TRUEVISION-XFILE.\0", 18);
  f.insert(f.end(), sig.begin(), sig.end());
  const Decoded d = decode_with(decode_tga, f);
  ASSERT_TRUE(d.ok) << d.reason;
  // Red gives 96 + 127 = 223. Were the alpha taken as straight, red would first be scaled to about
  // 48 and end near 175, so the two readings cannot be confused.
  EXPECT_EQ(describe(d.pixels), describe({{0x60 + 0x7F, 0x40 + 0x7F, 0x20 + 0x7F}}));
}

TEST(Tga, DepthsNoToolHereWritesFollowTheFormatsRule) {
  // 15 bits: 5-5-5 scaled by 255 / 31, the top bit no alpha. 16-bit indices into a map of
  // 300 entries starting at 2 (too many colours for a colour table).
  std::vector<uint8_t> map16 = header(1, 16, 0x20, 2, 1, 1, 2, 300, 24);
  // Entries are stored blue, green, red. Entry 299 is 0x012B, so its bytes 43, 7, 1 decode to {1,
  // 7, 43}; splitting the number over two channels keeps all 300 entries distinct.
  for (uint32_t i = 0; i < 300; ++i) map16.insert(map16.end(), {static_cast<uint8_t>(i), 7, static_cast<uint8_t>(i >> 8)});
  map16.insert(map16.end(), {0x2D, 0x01, 0x02, 0x00});  // index 301 (entry 299), index 2 (entry 0)
  // In the 15-bit row, 0xFC00 has the unused top bit set and red at 31, giving 255; 0x0421 has 1
  // in each channel, and 255 / 31 rounds to 8.
  struct {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<Rgb> expected;
  } const table[] = {
      {"15 bits", with(header(2, 15, 0x20, 2, 1), {0x00, 0xFC, 0x21, 0x04}), {{255, 0, 0}, {8, 8, 8}}},
      {"16-bit indices", map16, {{1, 7, 43}, {0, 7, 0}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Decoded d = decode_with(decode_tga, row.file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(describe(d.pixels), describe(row.expected));
    EXPECT_TRUE(d.picture.cregs.empty());
  }
}

TEST(Tga, FilesCutShortAreDamaged) {
  for (const char* name : kFixtures) {
    // The footer's first byte is the low byte of the extension offset; when it is not 0, the
    // 495-byte area is taken off along with the 26 footer bytes.
    const std::vector<uint8_t> file = reference("tga", name).file;
    // The footer and extension area are not needed; cut inside the header and the pixels.
    const std::size_t pixels_end = has_tga_footer(file) ? file.size() - 26 - (file[file.size() - 26] ? 495 : 0)
                                                        : file.size();
    // The first three sizes end inside the 18-byte header; the last lacks a single byte of pixel
    // data.
    for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{17}, pixels_end / 2, pixels_end - 1}) {
      SCOPED_TRACE(testing::Message() << name << " cut to " << size);
      const Decoded d = decode_with(decode_tga, cut(file, size));
      EXPECT_FALSE(d.ok);
      EXPECT_TRUE(starts_with(d.reason, "damaged data")) << d.reason;
      // Loaded, a whole header with too little after it is still known as a damaged TGA.
      if (size >= 18) {
        EXPECT_TRUE(starts_with(decode(cut(file, size)).reason, "damaged data"));
      }
    }
  }
}

TEST(Tga, HostileFilesAreRefusedWithAReason) {
  // The two index rows use a map of 2 entries starting at 4, so only 4 and 5 are valid and both 3
  // and 6 must be refused. In the run-length rows, 0x83 repeats a pixel 4 times in a picture of 3,
  // while 0x81 fills 2 pixels and the literal packet 0x00 then lacks its colour.
  struct {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;
  } const table[] = {
      {"Huffman-coded type 32", with(header(32, 8), {}), "unknown format: TGA image type 32"},
      {"no image data", header(0, 0), "damaged data: TGA without image data"},
      {"12-bit true colour", with(header(2, 12), {}), "unknown format: TGA 12-bit true colour"},
      {"24-bit grey", with(header(3, 24), {}), "unknown format: TGA 24-bit grey"},
      {"interleaved rows", with(header(2, 24, 0x40), {}), "unknown format: TGA with interleaved rows"},
      {"colour-mapped without a map", with(header(1, 8), {0, 0, 0, 0, 0, 0}),
       "damaged data: colour-mapped TGA without a colour map"},
      {"index outside the map", with(header(1, 8, 0x20, 1, 1, 1, 4, 2, 24), {1, 2, 3, 4, 5, 6, 3}),
       "damaged data: TGA colour index outside the colour map"},
      {"index below the first entry", with(header(1, 8, 0x20, 1, 1, 1, 4, 2, 24), {1, 2, 3, 4, 5, 6, 6}),
       "damaged data: TGA colour index outside the colour map"},
      {"colour map cut", with(header(1, 8, 0x20, 1, 1, 1, 0, 200, 24), {1, 2, 3}),
       "damaged data: TGA colour map cut short"},
      {"a run past the end", with(header(10, 24, 0x20, 3, 1), {0x83, 1, 2, 3}),
       "damaged data: a TGA run goes past the picture's end"},
      {"a run-length stream cut", with(header(10, 24, 0x20, 3, 1), {0x81, 1, 2, 3, 0x00}),
       "damaged data: TGA run-length data ends early"},
      {"a side of 0", with(header(2, 24, 0x20, 0, 5), {}), "damaged data: picture of 0 x 5"},
      {"sides beyond the limit", with(header(2, 24, 0x20, 65535, 65535), {1, 2, 3}), "too large: 65535 x 65535"},
      {"a lying RLE stream", with(header(10, 24, 0x20, 4000, 4000), {0xFF, 1, 2, 3}),
       "damaged data: TGA pixels missing"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // At four bytes a pixel, 4000 x 4000 takes 64,000,000 bytes and fits these 64 MiB, so that row
    // fails on its missing pixels and not on its size.
    const Decoded d = decode_with(decode_tga, row.file, std::size_t{64} << 20);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason, row.reason);
  }
}

TEST(Tga, OnlyPlausibleHeadersAreTakenForTga) {
  // Exactly the data of a 3 x 2 picture at 24 bits, so dropping one byte makes the file too short.
  std::vector<uint8_t> pixels(3 * 2 * 3, 0x55);
  auto raw = [&](std::vector<uint8_t> h) {
    h.insert(h.end(), pixels.begin(), pixels.end());
    return h;
  };
  const std::string text = "Dear reader, these are plain words.";
  // Read as a TGA header, these cursor bytes give image type 2 without a map and a picture of 1 x
  // 304, but a depth of 0.
  std::vector<uint8_t> cursor = {0, 0, 2, 0, 1, 0, 16, 16, 0, 0, 1, 0, 1, 0, 0x30, 1, 0, 0, 0x16, 0, 0, 0};
  cursor.resize(22 + 0x130, 0);
  struct {
    const char* name;
    std::vector<uint8_t> file;
    bool tga;
  } const table[] = {
      {"raw true colour", raw(header(2, 24)), true},
      {"raw, one byte short", cut(raw(header(2, 24)), 18 + 17), false},
      {"RLE, at least one packet", with(header(10, 24, 0x20), {0x85, 1, 2, 3}), true},
      {"RLE, nothing after the header", header(10, 24), false},
      {"a Windows cursor", cursor, false},
      {"text", {text.begin(), text.end()}, false},
      {"unknown image type", raw(header(4, 24)), false},
      {"true colour with colour-map fields but no map", raw(header(2, 24, 0x20, 3, 2, 0, 0, 16, 24)), false},
      {"colour-mapped without a map", raw(header(1, 8)), false},
      {"8-bit true colour", raw(header(2, 8)), false},
      {"interleaved", raw(header(2, 24, 0x80)), false},
      {"too many attribute bits", raw(header(2, 32, 0x2F)), false},
      {"a side of 0", raw(header(2, 24, 0x20, 0, 2)), false},
  };
  // looks_like_tga also wants enough data after the header: the 35 bytes it refuses in the second
  // row still pass has_tga_header below.
  for (const auto& row : table) EXPECT_EQ(looks_like_tga(row.file), row.tga) << row.name;
  // Cut short, a real header is still known as one, so that it can be called damaged.
  EXPECT_TRUE(has_tga_header(cut(raw(header(2, 24)), 18 + 17)));
}

TEST(Tga, NoFileOfAFormatWithASignatureIsTakenForTga) {
  // Qt's writers at the sides whose bytes fall where a TGA header's type and map fields are
  // (a cursor's image count, a WBMP's width), and the other fixtures of this folder.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const char* format : {"bmp", "cur", "icns", "ico", "pbm", "pgm", "ppm", "tiff", "wbmp", "webp", "xbm", "xpm"}) {
    // A WBMP begins with two zero bytes and then its width, so a width of 2, 3, 10 or 11 reads as
    // a TGA image type without a colour map.
    for (int side : {2, 3, 9, 10, 11, 13}) {
      QImage image(side, 7, QImage::Format_RGB888);
      image.fill(QColor(200, 30, 90));
      QBuffer buffer;
      buffer.open(QIODevice::WriteOnly);
      QImageWriter writer(&buffer, format);
      // Fails when Qt has no writer for the format, so the image format plugins for all those
      // listed must be installed.
      ASSERT_TRUE(writer.write(image)) << format;
      const QByteArray& bytes = buffer.data();
      files.emplace_back(std::string(format) + " " + std::to_string(side), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
  }
  for (const char* name : {"pillow-mono.pcx", "ega-4-planes.pcx", "magick-rgb.pcx"}) files.emplace_back(name, reference("pcx", name).file);
  for (const char* name : {"rgb.qoi", "rgba.qoi"}) files.emplace_back(name, reference("qoi", name).file);
  for (const char* name : {"rgb.psd", "bitmap-raw.psd"}) files.emplace_back(name, reference("psd", name).file);
  // has_tga_header is asked because it accepts even files cut short, so a refusal cannot come
  // merely from too little pixel data.
  for (const auto& [name, file] : files) EXPECT_FALSE(has_tga_header(file)) << name;
}
