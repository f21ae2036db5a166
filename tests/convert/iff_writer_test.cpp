// The IFF writer: FORM ILBM structure, ByteRun1 bodies for pens and deep true colour, read
// back by a literal unpacking here, by our own ILBM decoder, by ffmpeg and by netpbm's
// ilbmtoppm.
#include "convert/writers/iff_writer.h"

#include <map>
#include <string>

#include "convert/dos_file.h"
#include "picture/formats/ilbm_reader.h"
#include "tests/convert/fixtures.h"
#include "tests/convert/readers.h"

namespace {

using fixtures::TempDir;
using readers::be32;

// What parse() found in a file. The fields are filled as parsing goes on, so after a failure they
// may be partly set; check ok before using the rest. A repeated chunk shows twice in order but
// once in chunks, where the later one wins.
struct Ilbm {
  bool ok = false;
  std::vector<std::string> order;  // chunk ids in file order
  std::map<std::string, std::vector<uint8_t>> chunks;
  uint32_t width = 0, height = 0, depth = 0;
  std::vector<uint32_t> argb;  // pixel values: pens, or 0xAARRGGBB for deep bodies
};

// Unpacks ByteRun1 from in into exactly n bytes; false on damage.
bool unpack(const uint8_t*& in, const uint8_t* end, uint8_t* out, std::size_t n) {
  // A control byte c from 0 to 127 is followed by c + 1 literal bytes, so 2 copies three. From
  // -127 to -1 it repeats the next byte 1 - c times, so -3 gives four copies. -128 does nothing.
  std::size_t got = 0;
  while (got < n) {
    if (in >= end) return false;
    const auto c = static_cast<int8_t>(*in++);
    if (c >= 0) {
      const std::size_t len = static_cast<std::size_t>(c) + 1;
      // A packet that would run past n is damage, not something to carry over. As parse() asks for
      // one plane row at a time, this also proves that packets stop at row ends.
      if (got + len > n || in + len > end) return false;
      std::memcpy(out + got, in, len);
      in += len;
      got += len;
    } else if (c != -128) {
      const std::size_t len = static_cast<std::size_t>(1 - c);
      if (got + len > n || in >= end) return false;
      std::memset(out + got, *in++, len);
      got += len;
    }
  }
  // in is a reference and now stands after the last packet used, which is where the next plane
  // row's call begins.
  return true;
}

Ilbm parse(const std::vector<uint8_t>& file) {
  Ilbm ilbm;
  // The size test must come first, since the two compares read up to byte 11.
  if (file.size() < 12 || std::memcmp(file.data(), "FORM", 4) != 0 || std::memcmp(&file[8], "ILBM", 4) != 0) return ilbm;
  // The FORM length leaves out its own 8 bytes of id and length.
  if (be32(&file[4]) != file.size() - 8) return ilbm;
  std::size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const std::string id(reinterpret_cast<const char*>(&file[pos]), 4);
    const uint32_t len = be32(&file[pos + 4]);
    if (pos + 8 + len > file.size()) return ilbm;
    ilbm.order.push_back(id);
    ilbm.chunks[id].assign(file.begin() + pos + 8, file.begin() + pos + 8 + len);
    // Chunks start at even offsets, and the pad byte is not counted in len: a chunk of 3 bytes
    // moves pos by 8 + 3 + 1 = 12.
    pos += 8 + len + (len & 1);
  }
  // Stray bytes at the end leave pos short of the file size, and a missing last pad byte puts it
  // one past; both are refused.
  if (pos != file.size()) return ilbm;
  // Indexing the map adds an empty entry when the chunk is absent, so a missing BMHD fails the
  // size test below instead of throwing.
  const auto& h = ilbm.chunks["BMHD"];
  if (h.size() != 20) return ilbm;
  ilbm.width = uint32_t{h[0]} << 8 | h[1];
  ilbm.height = uint32_t{h[2]} << 8 | h[3];
  ilbm.depth = h[8];
  // Plane rows are padded to whole 16-bit words: 7 pixels take 2 bytes, 17 take 4 and 2100 take
  // 264.
  const std::size_t rb = (ilbm.width + 15) / 16 * 2;
  const auto& body = ilbm.chunks["BODY"];
  const uint8_t* in = body.data();
  std::vector<uint8_t> plane(rb);
  for (uint32_t y = 0; y < ilbm.height; ++y) {
    // Starts at zero because the planes OR their bits in one after another.
    std::vector<uint32_t> row(ilbm.width, 0);
    for (uint32_t p = 0; p < ilbm.depth; ++p) {
      if (!unpack(in, body.data() + body.size(), plane.data(), rb)) return ilbm;
      for (uint32_t x = 0; x < ilbm.width; ++x) {
        // The leftmost pixel is the top bit of its byte: x = 0 tests 0x80 and x = 9 tests 0x40 of
        // byte 1.
        if (plane[x / 8] & (0x80 >> (x % 8))) {
          // Deep bodies: planes 0-7 red, 8-15 green, 16-23 blue, 24-31 alpha.
          const uint32_t bit = ilbm.depth <= 8 ? p : (p < 24 ? 16 - (p / 8) * 8 + p % 8 : p);
          // Within a channel the lowest bit comes first: plane 0 sets bit 16, plane 9 sets bit 16
          // - 8 + 1 = 9, plane 16 sets bit 0, and alpha plane 24 keeps its own number. With 8
          // planes or fewer the plane number is the bit, so the result is the pen.
          row[x] |= 1u << bit;
        }
      }
    }
    ilbm.argb.insert(ilbm.argb.end(), row.begin(), row.end());
  }
  // The rows must use up the body exactly; leftover bytes make the file bad even though the pixels
  // were read.
  ilbm.ok = in == body.data() + body.size();
  return ilbm;
}

// Our own decoder's reading: 0xRRGGBB per pixel, empty when it refuses the file.
std::vector<uint32_t> our_decoder(const std::string& path) {
  const auto data = fixtures::read_file(path);
  DecodedPicture pic;
  std::string reason;
  if (!read_ilbm(data, &pic, &reason)) {
    // Records the failure with the decoder's reason but lets the test go on; the empty result then
    // fails the caller's comparison too.
    ADD_FAILURE() << "our decoder: " << reason;
    return {};
  }
  RastPort rp;
  rp.BitMap = pic.bitmap.get();
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < pic.height; ++y)
    for (uint32_t x = 0; x < pic.width; ++x) out.push_back(p96ReadPixel(&rp, x, y) & 0xFFFFFF);
  return out;
}

// Expected pixels for a picture w wide saved with width_arg columns. The fixture's pattern repeats
// every 7 columns and 5 rows, and columns from w on are black.
std::vector<uint32_t> fixture_rgb(uint32_t w, uint32_t h, uint32_t width_arg) {
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < width_arg; ++x) out.push_back(x < w ? fixtures::rgb_at(x % 7, y % 5) : 0);
  return out;
}

// Makes 0xRRGGBB values opaque, to compare them with readers that return alpha as well.
std::vector<uint32_t> with_alpha(std::vector<uint32_t> v) {
  for (auto& p : v) p |= 0xFF000000u;
  return v;
}

TEST(IffWriter, TrueColourIsADeepIlbmEveryReaderAgreesOn) {
  TempDir dir;
  const std::string path = dir.file("out.iff");
  BitMapPtr rgb = fixtures::rgb_picture();
  BitMapPtr argb = fixtures::argb_picture();
  const struct {
    const char* what;
    const BitMap* bm;
    int32_t width;
  } cases[] = {
      {"24 bits", rgb.get(), 7},
      {"32 bits: alpha planes opaque", argb.get(), 7},
      {"wider than the bitmap: black", rgb.get(), 9},
      {"narrower than the bitmap", argb.get(), 4},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(save_bitmap_as_iff(path.c_str(), c.bm, &c.width), 1) << c.what;
    const Ilbm ilbm = parse(fixtures::read_file(path));
    ASSERT_TRUE(ilbm.ok) << c.what;
    EXPECT_EQ(ilbm.order, (std::vector<std::string>{"BMHD", "CAMG", "BODY"})) << c.what;
    EXPECT_EQ(ilbm.width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(ilbm.height, 5u);
    EXPECT_EQ(ilbm.depth, c.bm->depth);
    EXPECT_EQ(be32(ilbm.chunks.at("CAMG").data()), 0u);
    // Byte 10 of BMHD is the compression field, and 1 stands for ByteRun1.
    EXPECT_EQ(ilbm.chunks.at("BMHD")[10], 1) << "ByteRun1";
    const auto expected = fixture_rgb(7, 5, static_cast<uint32_t>(c.width));
    // parse() returns the raw planes, so a 32-plane file must show 0xFF alpha in its own bits,
    // while a 24-plane file has none.
    EXPECT_EQ(ilbm.argb, c.bm->depth == 32 ? with_alpha(expected) : expected) << c.what;
    EXPECT_EQ(readers::ffmpeg_rgba(path), with_alpha(expected)) << c.what;
    EXPECT_EQ(our_decoder(path), expected) << c.what;
    if (c.bm->depth == 24) {
      const auto ppm = readers::ilbmtoppm(path);
      ASSERT_TRUE(ppm.ok) << c.what;
      EXPECT_EQ(ppm.rgb, expected) << c.what;
    }
  }
}

TEST(IffWriter, PensAreStoredPlaneByPlaneWithThePalette) {
  TempDir dir;
  const std::string path = dir.file("out.iff");
  for (const uint32_t depth : {1u, 4u, 6u, 8u}) {
    BitMapPtr bm = fixtures::pen_picture(depth, [&](uint32_t x, uint32_t y) { return fixtures::pen_of(x, y, depth); });
    // 10 is wider than the 7-pixel bitmap, so the padding is tested at all four depths.
    for (const int32_t width : {7, 10}) {
      ASSERT_EQ(save_bitmap_as_iff(path.c_str(), bm.get(), &width), 1) << depth;
      const Ilbm ilbm = parse(fixtures::read_file(path));
      ASSERT_TRUE(ilbm.ok) << depth;
      EXPECT_EQ(ilbm.order, (std::vector<std::string>{"BMHD", "CAMG", "CMAP", "BODY"}));
      EXPECT_EQ(ilbm.depth, depth);
      const auto& cmap = ilbm.chunks.at("CMAP");
      // Three bytes for each possible pen: 6 at depth 1, 768 at depth 8.
      ASSERT_EQ(cmap.size(), 3u << depth);
      std::vector<uint32_t> colours, pens;
      for (uint32_t y = 0; y < 5; ++y) {
        for (uint32_t x = 0; x < static_cast<uint32_t>(width); ++x) {
          // Padding is pen 0 here, so its colour is palette[0] and not necessarily black as in
          // true colour.
          const uint8_t pen = x < 7 ? bm->row(y)[x] : 0;
          pens.push_back(pen);
          colours.push_back(bm->palette[pen]);
        }
      }
      for (uint32_t i = 0; i < (1u << depth); ++i) {
        EXPECT_EQ(uint32_t{cmap[i * 3]} << 16 | cmap[i * 3 + 1] << 8 | cmap[i * 3 + 2], bm->palette[i]);
      }
      EXPECT_EQ(ilbm.argb, pens) << depth;
      EXPECT_EQ(readers::ffmpeg_rgba(path), with_alpha(colours)) << depth;
      EXPECT_EQ(our_decoder(path), colours) << depth;
      const auto ppm = readers::ilbmtoppm(path);
      ASSERT_TRUE(ppm.ok) << depth;
      EXPECT_EQ(ppm.rgb, colours) << depth;
    }
  }
}

TEST(IffWriter, LongRunsAndLongLiteralsArePackedWithinByteRun1Limits) {
  TempDir dir;
  const std::string path = dir.file("out.iff");
  // Left: one colour for 1500 pixels (plane rows of long runs); right: noise (literals).
  BitMapPtr bm = AllocBitMap(2100, 3, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  // A fixed seed gives the same noise on every run; the unsigned multiplication may wrap.
  uint32_t seed = 12345;
  std::vector<uint32_t> expected;
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 2100; ++x) {
      seed = seed * 1103515245 + 12345;
      // A constant colour makes every plane constant too. 1500 pixels are 187 full bytes per plane
      // row, more than the 128 one packet can repeat, so the run has to be split.
      const uint32_t v = x < 1500 ? 0xC0FFEE : (seed >> 8) & 0xFFFFFF;
      uint8_t* p = bm->row(y) + x * 3;
      p[0] = static_cast<uint8_t>(v >> 16);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v);
      expected.push_back(v);
    }
  }
  const int32_t width = 2100;
  ASSERT_EQ(save_bitmap_as_iff(path.c_str(), bm.get(), &width), 1);
  const Ilbm ilbm = parse(fixtures::read_file(path));
  ASSERT_TRUE(ilbm.ok);
  EXPECT_EQ(ilbm.argb, expected);
  EXPECT_EQ(readers::ffmpeg_rgba(path), with_alpha(expected));
  EXPECT_EQ(readers::ilbmtoppm(path).rgb, expected);
  EXPECT_EQ(our_decoder(path), expected);
  // The limit is the unpacked size, 3 rows * 24 planes * 264 bytes = 19008, so packing must really
  // save space on this picture.
  EXPECT_LT(ilbm.chunks.at("BODY").size(), 3u * 24 * 264);
}

TEST(IffWriter, WhatCannotBeEncodedGivesZeroAndTouchesNothing) {
  TempDir dir;
  const std::string path = dir.file("out.iff");
  fixtures::write_file(path, "old");
  BitMapPtr bm = fixtures::rgb_picture();
  // BMHD holds each side in 16 bits, so 65536 is the first size that does not fit; the next test
  // covers 65535.
  BitMapPtr tall = AllocBitMap(1, 65536, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  const struct {
    const char* what;
    const char* path;
    const BitMap* bm;
    int32_t width;
    bool null_width;
    int32_t code;
  } cases[] = {
      {"no bitmap", path.c_str(), nullptr, 7, false, ERROR_REQUIRED_ARG_MISSING},
      {"no path", nullptr, bm.get(), 7, false, ERROR_REQUIRED_ARG_MISSING},
      {"no width", path.c_str(), bm.get(), 7, true, ERROR_REQUIRED_ARG_MISSING},
      {"width 0", path.c_str(), bm.get(), 0, false, ERROR_BAD_NUMBER},
      {"negative width", path.c_str(), bm.get(), -7, false, ERROR_BAD_NUMBER},
      {"width 65536", path.c_str(), bm.get(), 65536, false, ERROR_OBJECT_WRONG_TYPE},
      {"height 65536", path.c_str(), tall.get(), 1, false, ERROR_OBJECT_WRONG_TYPE},
      {"no such directory", "/nonexistent-dir/out.iff", bm.get(), 7, false, ERROR_OBJECT_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Cleared so that a code left by the previous case cannot pass for this one's.
    SetIoErr(0);
    EXPECT_EQ(save_bitmap_as_iff(c.path, c.bm, c.null_width ? nullptr : &c.width), 0) << c.what;
    EXPECT_EQ(IoErr(), c.code) << c.what;
    // The old bytes must survive each refusal, so the arguments have to be checked before the file
    // is opened for writing.
    EXPECT_EQ(fixtures::read_file(path), (std::vector<uint8_t>{'o', 'l', 'd'})) << c.what;
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.iff"});
}

// The upper edge of the 16-bit width field. A plane row is 8192 bytes and its last bit is padding,
// so the row ends just short of a whole word.
TEST(IffWriter, TheLargestDescribableWidthIsWritten) {
  TempDir dir;
  const std::string path = dir.file("out.iff");
  BitMapPtr bm = fixtures::rgb_picture(65535, 1);
  const int32_t width = 65535;
  ASSERT_EQ(save_bitmap_as_iff(path.c_str(), bm.get(), &width), 1);
  const Ilbm ilbm = parse(fixtures::read_file(path));
  ASSERT_TRUE(ilbm.ok);
  EXPECT_EQ(ilbm.width, 65535u);
  EXPECT_EQ(ilbm.argb, fixture_rgb(65535, 1, 65535));
  EXPECT_EQ(our_decoder(path), fixture_rgb(65535, 1, 65535));
}

}  // namespace
