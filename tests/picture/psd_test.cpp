// PSD decoding: the flattened composite of ImageMagick's files (every colour mode, 8 and 16
// bits, raw and PackBits, PSB) to exactly ImageMagick's pixels (Pillow's for indexed), the
// transparency rule, and cut or hostile files refused.
#include "picture/formats/psd_reader.h"
#include "reference.h"

using namespace fixtures;

namespace {

// With the most a pixel may differ from the reference: 1 where alpha is put over white, 2
// through a colour profile (the press profile for CMYK).
const struct {
  const char* name;
  int tolerance;
} kFixtures[] = {
    {"rgb.psd", 0},         {"rgb-raw.psd", 0},        {"rgba.psd", 1},
    {"rgb16.psd", 0},       {"rgba16-raw.psd", 1},     {"grey.psd", 0},
    {"grey-alpha.psd", 1},  {"grey16-raw.psd", 0},     {"indexed.psd", 0},
    {"cmyk.psd", 2},        {"cmyk-alpha.psd", 2},     {"cmyk16.psd", 2},
    {"rgba.psb", 1},        {"bitmap.psd", 0},         {"bitmap-raw.psd", 0},
    {"rgb-selection-channel.psd", 0}, {"rgba16-lr16-block.psd", 1},
    {"rgba-matted.psd", 0}, {"rgb-wide-icc.psd", 2},
};

// High byte first, as PSD stores its numbers. The cast keeps only the low 16 bits, so a value such
// as 70000 has to go through put32, which writes 00 01 11 70.
void put16(std::vector<uint8_t>* f, uint32_t v) { f->insert(f->end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
void put32(std::vector<uint8_t>* f, uint32_t v) { put16(f, v >> 16), put16(f, v & 0xFFFF); }

// A PSD header and empty sections up to the image data's compression field.
std::vector<uint8_t> psd(uint32_t w, uint32_t h, uint32_t channels, uint32_t depth, uint32_t mode,
                         uint32_t compression, uint32_t version = 1) {
  std::vector<uint8_t> f = {'8', 'B', 'P', 'S'};
  put16(&f, version);
  // The new elements are zero, which fills the header's six reserved bytes.
  f.resize(f.size() + 6);
  put16(&f, channels);
  // The header stores height before width; swapped, the 70000 x 1 case below would be reported as
  // 1 x 70000.
  put32(&f, h);
  put32(&f, w);
  put16(&f, depth);
  put16(&f, mode);
  // Three section lengths of zero: colour mode data, image resources, layer and mask data. The
  // header before them takes 26 bytes, so the first length sits at bytes 26 to 29.
  put32(&f, 0);
  put32(&f, 0);
  put32(&f, 0);
  // Version 2 (PSB) stores the layer and mask length in 8 bytes. Without the extra four, the
  // compression field would be read as part of that length.
  if (version == 2) put32(&f, 0);
  put16(&f, compression);
  return f;
}

// Appends image data to a file from psd(), which ends right after the compression field.
std::vector<uint8_t> with(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

}  // namespace

// A failed ASSERT leaves the whole test, so fixtures after the first one that does not decode are
// not tried; a difference in pixels lets the loop go on.
TEST(Psd, EveryColourModeGivesTheReferencePixels) {
  for (const auto& [name, tolerance] : kFixtures) {
    SCOPED_TRACE(name);
    const Reference ref = reference("psd", name);
    const Decoded d = decode_with(decode_psd, ref.file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.picture.width, 13u);
    EXPECT_EQ(d.picture.height, 7u);
    ASSERT_EQ(d.pixels.size(), ref.pixels.size());
    EXPECT_LE(max_difference(d.pixels, ref.pixels), tolerance)
        << "ours:      " << describe(d.pixels) << "\nreference: " << describe(ref.pixels);
    // Loading chooses the same decoder by the content.
    EXPECT_EQ(describe(decode(ref.file).pixels), describe(d.pixels));
    EXPECT_TRUE(looks_like_psd(ref.file));
  }
}

// cregs holds three entries for each colour: 768 for the indexed file, 6 for the two colours of a
// bitmap, none for RGB.
TEST(Psd, IndexedAndBitmapPicturesDeliverTheirColours) {
  EXPECT_EQ(decode_with(decode_psd, reference("psd", "indexed.psd").file).picture.cregs.size(), 256u * 3);
  EXPECT_EQ(decode_with(decode_psd, reference("psd", "bitmap.psd").file).picture.cregs.size(), 2u * 3);
  EXPECT_TRUE(decode_with(decode_psd, reference("psd", "rgb.psd").file).picture.cregs.empty());
}

TEST(Psd, FilesCutShortAreDamaged) {
  for (const auto& fixture : kFixtures) {
    const char* name = fixture.name;
    const std::vector<uint8_t> file = reference("psd", name).file;
    for (double part : {0.0, 0.01, 0.3, 0.6, 0.9}) {
      // Rounded down: 0.01 of 1050 bytes keeps 10, less than the header, and 0.0 leaves an empty
      // file.
      const auto size = static_cast<std::size_t>(static_cast<double>(file.size()) * part);
      SCOPED_TRACE(testing::Message() << name << " cut to " << size);
      const Decoded d = decode_with(decode_psd, cut(file, size));
      EXPECT_FALSE(d.ok);
      EXPECT_TRUE(starts_with(d.reason, "damaged data")) << d.reason;
    }
    // The loss of a single byte has to be noticed too; here only the failure is checked, not its
    // wording.
    const Decoded d = decode_with(decode_psd, cut(file, file.size() - 1));
    EXPECT_FALSE(d.ok) << name;
  }
}

TEST(Psd, HostileFilesAreRefusedWithAReason) {
  std::vector<uint8_t> long_section = psd(1, 1, 3, 8, 3, 0);
  // Byte 29 is the lowest byte of the colour mode length; the whole file has only 40 bytes.
  long_section[29] = 0x40;  // colour mode data of 64 bytes in a shorter file
  // The raw row needs 2 x 1 x 3 = 6 bytes and gets 5. In the two PackBits rows, 0, 2 is the packed
  // length; then 0xFF repeats the 7 twice where 4 bytes are due, and 0xFD four times where 2 are
  // due. The last row lacks the 2000 bytes of packed lengths that 1000 rows need.
  struct {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;
  } const table[] = {
      {"header cut", cut(psd(1, 1, 3, 8, 3, 0), 20), "damaged data: PSD header cut short"},
      {"version 3", psd(1, 1, 3, 8, 3, 0, 3), "unknown format: PSD version 3"},
      {"Lab", psd(1, 1, 3, 8, 9, 0), "unknown format: PSD colour mode 9"},
      {"32-bit channels", psd(1, 1, 3, 32, 3, 0), "unknown format: PSD with 32-bit channels in colour mode 3"},
      {"8-bit bitmap", psd(1, 1, 1, 8, 0, 0), "unknown format: PSD with 8-bit channels in colour mode 0"},
      {"ZIP", psd(1, 1, 3, 8, 3, 2), "unknown format: PSD with ZIP-compressed image data"},
      {"two channels for RGB", psd(1, 1, 2, 8, 3, 0), "damaged data: PSD with 2 channels"},
      {"a section longer than the file", long_section, "damaged data: PSD colour mode data cut short"},
      {"indexed without a colour table", psd(1, 1, 1, 8, 2, 0), "damaged data: PSD colour table cut short"},
      {"raw data cut", with(psd(2, 1, 3, 8, 3, 0), {1, 2, 3, 4, 5}), "damaged data: PSD image data cut short"},
      {"a row that unpacks short", with(psd(4, 1, 1, 8, 1, 1), {0, 2, 0xFF, 7}),
       "damaged data: a PSD row does not unpack to its length"},
      {"a row that unpacks long", with(psd(2, 1, 1, 8, 1, 1), {0, 2, 0xFD, 7}),
       "damaged data: a PSD row does not unpack to its length"},
      {"sides beyond 65535", psd(70000, 1, 3, 8, 3, 0, 2), "too large: 70000 x 1"},
      {"beyond the limit", psd(5000, 5000, 3, 8, 3, 0), "too large: 5000 x 5000"},
      {"lying row counts", with(psd(4000, 1000, 1, 8, 1, 1), {}), "damaged data: PSD image data cut short"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // At four bytes a pixel, 64 MiB (67108864) refuses 5000 x 5000 (100000000) but has room for
    // 70000 x 1, which therefore fails by its side alone, and for 4000 x 1000, which gets as far
    // as its missing row counts.
    const Decoded d = decode_with(decode_psd, row.file, std::size_t{64} << 20);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason, row.reason);
  }
}
