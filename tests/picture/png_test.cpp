// PNG decoding: every colour type and depth to the exact pixels, transparency over white,
// colour profiles to sRGB, and damaged or oversized files refused.
#include <png.h>
#include <zlib.h>

#include <QColorSpace>
#include <QColorTransform>

#include <functional>

#include "fixtures.h"

using namespace fixtures;

namespace {

// Describes one PNG for write_png to encode. The samples function is asked for each pixel and
// returns as many values as the colour type has channels, so the same writer serves grey, palette,
// RGB and alpha files. An empty palette, palette_alpha or icc means that chunk is left out.
struct PngSpec {
  int colour_type = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  bool interlaced = false;
  uint32_t width = kW, height = kH;
  // The samples of pixel (x, y) in file order, at the file's depth.
  std::function<std::vector<uint16_t>(uint32_t, uint32_t)> samples;
  std::vector<Rgb> palette;
  std::vector<uint8_t> palette_alpha;
  // Grey 0 is a valid transparent value, so "none" has to be a negative number.
  int grey_transparent = -1;  // a tRNS grey value
  QByteArray icc;
};

// The write callback for libpng. The io pointer is the vector that write_png handed to
// png_set_write_fn, so the file grows in memory in the order libpng emits it.
void append(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Encodes the spec in three steps: header settings, packed sample rows, then the image in one
// call. The expected pixels never come from here, so a decoder result is compared with values
// computed apart from the encoder.
std::vector<uint8_t> write_png(const PngSpec& s) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point, where setjmp then returns nonzero. The
  // test is marked failed and the caller gets an empty file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colour_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> plte;
  for (const Rgb& c : s.palette) plte.push_back({c.r, c.g, c.b});
  if (!plte.empty()) png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
  if (!s.palette_alpha.empty())
    png_set_tRNS(png, info, s.palette_alpha.data(), static_cast<int>(s.palette_alpha.size()), nullptr);
  // For a grey picture tRNS holds one sample value instead of a table: pixels equal to it are
  // fully transparent, the others opaque.
  if (s.grey_transparent >= 0) {
    png_color_16 grey{};
    grey.gray = static_cast<png_uint_16>(s.grey_transparent);
    png_set_tRNS(png, info, nullptr, 0, &grey);
  }
  if (!s.icc.isEmpty())
    png_set_iCCP(png, info, "profile", 0, reinterpret_cast<png_const_bytep>(s.icc.constData()),
                 static_cast<png_uint_32>(s.icc.size()));
  // This writes the chunks that come before the pixels, so palette, transparency and profile must
  // be set by now.
  png_write_info(png, info);

  // The rows are all built first because png_write_image goes over the whole picture several times
  // when it is interlaced.
  std::vector<std::vector<uint8_t>> rows(s.height);
  for (uint32_t y = 0; y < s.height; ++y) {
    std::vector<uint8_t>& row = rows[y];
    // Samples under 8 bits are collected in acc, the first pixel in the highest bits, and flushed
    // at 8. Both counters start afresh in each row, since PNG rows begin on a byte boundary. At
    // depth 8 each sample fills acc by itself.
    uint32_t bits = 0, acc = 0;
    for (uint32_t x = 0; x < s.width; ++x) {
      for (uint16_t v : s.samples(x, y)) {
        // 16-bit samples are stored high byte first, as PNG requires.
        if (s.depth == 16) {
          row.push_back(static_cast<uint8_t>(v >> 8));
          row.push_back(static_cast<uint8_t>(v));
        } else {
          // The value is ORed in without a mask, so samples must stay below 1 << depth or they
          // would spill into the pixel before. The test for exactly 8 bits works because 1, 2, 4
          // and 8 all divide 8.
          acc = acc << s.depth | v;
          bits += s.depth;
          if (bits == 8) {
            row.push_back(static_cast<uint8_t>(acc));
            acc = bits = 0;
          }
        }
      }
    }
    // A row that ends inside a byte is padded with zeros on the right. At depth 4 the samples 0 to
    // 6 give 0x01, 0x23, 0x45, and the 6 left over becomes 0x60.
    if (bits != 0) row.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A different alpha for neighbouring pixels, from 0 at (0, 0) upwards. The cast keeps the low 8
// bits: (6, 0) gives 252, while (6, 1) gives 261 and wraps to 5.
uint8_t alpha_at(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 42 + y * 9); }

// Pairs a file to write with a function for the colour each pixel must have after decoding, with
// transparency already blended over white.
struct Case {
  const char* name;
  PngSpec spec;
  std::function<Rgb(uint32_t, uint32_t)> expected;
};

// Builds the table from small lambdas in pairs: one gives the samples that go into the file, the
// other the colour expected back. Both use the same formula for a pixel, so a change to one needs
// the same change to its partner.
std::vector<Case> cases() {
  const auto rgb8 = [](uint32_t x, uint32_t y) {
    const Rgb p = pixel(x, y);
    return std::vector<uint16_t>{p.r, p.g, p.b};
  };
  // Multiplying by 257 repeats the byte, 0x40 becoming 0x4040, so reducing the sample to 8 bits
  // gives back the original value exactly.
  const auto rgb16 = [](uint32_t x, uint32_t y) {
    const Rgb p = pixel(x, y);
    return std::vector<uint16_t>{static_cast<uint16_t>(p.r * 257), static_cast<uint16_t>(p.g * 257),
                                 static_cast<uint16_t>(p.b * 257)};
  };
  const auto rgba8 = [](uint32_t x, uint32_t y) {
    const Rgb p = pixel(x, y);
    return std::vector<uint16_t>{p.r, p.g, p.b, alpha_at(x, y)};
  };
  const auto rgba16 = [](uint32_t x, uint32_t y) {
    const Rgb p = pixel(x, y);
    return std::vector<uint16_t>{static_cast<uint16_t>(p.r * 257), static_cast<uint16_t>(p.g * 257),
                                 static_cast<uint16_t>(p.b * 257),
                                 static_cast<uint16_t>(alpha_at(x, y) * 257)};
  };
  const auto over = [](uint32_t x, uint32_t y) {
    const Rgb p = pixel(x, y);
    const uint8_t a = alpha_at(x, y);
    return Rgb{over_white_ref(p.r, a), over_white_ref(p.g, a), over_white_ref(p.b, a)};
  };
  const auto grey = [](uint32_t x, uint32_t y) { return pixel(x, y).g; };
  const auto grey_rgb = [=](uint32_t x, uint32_t y) { return Rgb{grey(x, y), grey(x, y), grey(x, y)}; };
  // Diagonal grey steps that run through the levels of the depth. The modulo keeps the sample
  // within its bits, as write_png needs.
  const auto low_grey = [](int depth) {
    return [depth](uint32_t x, uint32_t y) {
      return std::vector<uint16_t>{static_cast<uint16_t>((x + 2 * y) % (1u << depth))};
    };
  };
  // Stretches the level to 0..255. At depth 2 the levels 0, 1, 2, 3 become 0, 85, 170, 255. The
  // division is exact at depths 1, 2 and 4, because 255 is a multiple of 1, 3 and 15.
  const auto low_grey_rgb = [](int depth) {
    return [depth](uint32_t x, uint32_t y) {
      const uint32_t levels = (1u << depth) - 1;
      const auto v = static_cast<uint8_t>((x + 2 * y) % (levels + 1) * 255 / levels);
      return Rgb{v, v, v};
    };
  };

  // One palette entry for each pixel, in row order, so an index is simply y * kW + x and pixel (2,
  // 1) uses entry 9. The alphas fall from 255 by 7 per entry and end at 17, so none wraps.
  std::vector<Rgb> palette35 = picture_7x5();
  std::vector<uint8_t> alpha35;
  for (uint32_t i = 0; i < 35; ++i) alpha35.push_back(static_cast<uint8_t>(255 - i * 7));
  const auto index35 = [](uint32_t x, uint32_t y) { return std::vector<uint16_t>{static_cast<uint16_t>(y * kW + x)}; };
  const auto palette_over = [=](uint32_t x, uint32_t y) {
    const Rgb p = pixel(x, y);
    const uint8_t a = alpha35[y * kW + x];
    return Rgb{over_white_ref(p.r, a), over_white_ref(p.g, a), over_white_ref(p.b, a)};
  };
  // The 4-bit file can only address 16 entries, so it takes the first 16 colours and its indices
  // are reduced modulo 16. Pixel (2, 1) uses entry 5 here.
  std::vector<Rgb> palette16(palette35.begin(), palette35.begin() + 16);
  const auto index16 = [](uint32_t x, uint32_t y) { return std::vector<uint16_t>{static_cast<uint16_t>((x + 3 * y) % 16)}; };
  const auto palette16_rgb = [=](uint32_t x, uint32_t y) { return palette16[(x + 3 * y) % 16]; };
  const std::vector<Rgb> palette2 = {{255, 0, 10}, {5, 6, 200}};
  const auto index2 = [](uint32_t x, uint32_t y) { return std::vector<uint16_t>{static_cast<uint16_t>((x ^ y) & 1)}; };
  const auto palette2_rgb = [=](uint32_t x, uint32_t y) { return palette2[(x ^ y) & 1]; };

  std::vector<Case> v;
  // Returns a pointer to the stored spec so that the caller can add a palette or transparency. It
  // points into the vector and is valid only until the next add, which may move the elements.
  auto add = [&](const char* name, int type, int depth, bool interlaced, auto samples, auto expected) {
    PngSpec spec;
    spec.colour_type = type;
    spec.depth = depth;
    spec.interlaced = interlaced;
    spec.samples = samples;
    v.push_back({name, spec, expected});
    return &v.back().spec;
  };
  add("rgb 8", PNG_COLOR_TYPE_RGB, 8, false, rgb8, pixel);
  add("rgb 16", PNG_COLOR_TYPE_RGB, 16, false, rgb16, pixel);
  add("rgb 8 interlaced", PNG_COLOR_TYPE_RGB, 8, true, rgb8, pixel);
  add("rgba 8", PNG_COLOR_TYPE_RGBA, 8, false, rgba8, over);
  add("rgba 16", PNG_COLOR_TYPE_RGBA, 16, false, rgba16, over);
  add("rgba 8 interlaced", PNG_COLOR_TYPE_RGBA, 8, true, rgba8, over);
  add("grey 8", PNG_COLOR_TYPE_GRAY, 8, false, [=](uint32_t x, uint32_t y) { return std::vector<uint16_t>{grey(x, y)}; }, grey_rgb);
  add("grey 16", PNG_COLOR_TYPE_GRAY, 16, false,
      [=](uint32_t x, uint32_t y) { return std::vector<uint16_t>{static_cast<uint16_t>(grey(x, y) * 257)}; }, grey_rgb);
  add("grey 1", PNG_COLOR_TYPE_GRAY, 1, false, low_grey(1), low_grey_rgb(1));
  add("grey 2", PNG_COLOR_TYPE_GRAY, 2, false, low_grey(2), low_grey_rgb(2));
  add("grey 4 interlaced", PNG_COLOR_TYPE_GRAY, 4, true, low_grey(4), low_grey_rgb(4));
  add("grey alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false,
      [=](uint32_t x, uint32_t y) { return std::vector<uint16_t>{grey(x, y), alpha_at(x, y)}; },
      [=](uint32_t x, uint32_t y) {
        const uint8_t g = over_white_ref(grey(x, y), alpha_at(x, y));
        return Rgb{g, g, g};
      });
  // The expectation that row 2 turns white, and no other row does, depends on the fixture's green
  // value being the same along that row and absent elsewhere.
  add("grey 8 with a transparent grey", PNG_COLOR_TYPE_GRAY, 8, false,
      [=](uint32_t x, uint32_t y) { return std::vector<uint16_t>{grey(x, y)}; },
      [=](uint32_t x, uint32_t y) { return y == 2 ? Rgb{255, 255, 255} : grey_rgb(x, y); })
      ->grey_transparent = grey(0, 2);
  PngSpec* p = add("palette 8 with alpha", PNG_COLOR_TYPE_PALETTE, 8, false, index35, palette_over);
  p->palette = palette35;
  p->palette_alpha = alpha35;
  p = add("palette 4", PNG_COLOR_TYPE_PALETTE, 4, false, index16, palette16_rgb);
  p->palette = palette16;
  p = add("palette 1 interlaced", PNG_COLOR_TYPE_PALETTE, 1, true, index2, palette2_rgb);
  p->palette = palette2;
  return v;
}

// The table is built once and kept, so the returned reference stays valid for the whole run. An
// unknown name fails the test but still returns the first case, which lets the caller carry on
// without a null check.
const Case& find_case(const std::string& name) {
  static const std::vector<Case> all = cases();
  for (const Case& c : all)
    if (c.name == name) return c;
  ADD_FAILURE() << name;
  return all.front();
}

}  // namespace

TEST(Png, EveryColourTypeAndDepthDecodesToTheExactPixels) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = write_png(c.spec);
    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.picture.width, kW);
    EXPECT_EQ(d.picture.height, kH);
    std::vector<Rgb> expected;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) expected.push_back(c.expected(x, y));
    EXPECT_EQ(describe(d.pixels), describe(expected));
  }
}

// The colour table holds three 32-bit values per entry, red, green and blue, each with its byte
// repeated four times: 0x12 is stored as 0x12121212. Entry 9 is pixel (2, 1), since the palette
// follows the picture's rows. An RGB file leaves the table empty.
TEST(Png, APaletteFileDeliversItsColourTable) {
  const Case& c = find_case("palette 4");
  const Decoded d = decode(write_png(c.spec));
  ASSERT_TRUE(d.ok) << d.reason;
  ASSERT_EQ(d.picture.cregs.size(), 16u * 3);
  EXPECT_EQ(d.picture.cregs[0], pixel(0, 0).r * 0x01010101u);
  EXPECT_EQ(d.picture.cregs[3 * 9 + 1], pixel(2, 1).g * 0x01010101u);
  const Decoded rgb = decode(write_png(find_case("rgb 8").spec));
  EXPECT_TRUE(rgb.picture.cregs.empty());
}

// Qt's own transform supplies the reference colours, with a difference of 1 allowed for rounding.
// The second comparison is needed to show that a conversion took place at all: unconverted pixels
// would equal the source picture and differ by 0.
TEST(Png, AnEmbeddedProfileIsConvertedToSrgb) {
  PngSpec spec = find_case("rgb 8").spec;
  const QColorSpace adobe(QColorSpace::AdobeRgb);
  spec.icc = adobe.iccProfile();
  ASSERT_FALSE(spec.icc.isEmpty());
  const Decoded d = decode(write_png(spec));
  ASSERT_TRUE(d.ok) << d.reason;
  const QColorTransform t = adobe.transformationToColorSpace(QColorSpace(QColorSpace::SRgb));
  std::vector<Rgb> expected;
  for (const Rgb& p : picture_7x5()) {
    const QRgb m = t.map(qRgb(p.r, p.g, p.b));
    expected.push_back({static_cast<uint8_t>(qRed(m)), static_cast<uint8_t>(qGreen(m)),
                        static_cast<uint8_t>(qBlue(m))});
  }
  EXPECT_LE(max_difference(d.pixels, expected), 1) << describe(d.pixels);
  EXPECT_GT(max_difference(d.pixels, picture_7x5()), 5) << "the profile was not applied";
}

// Rows are offered while they decode where they are final as they come: not for an
// interlaced file (later passes fill them in) or one with a profile (converted afterwards).
TEST(Png, OffersItsRowsAsTheyAreDecodedWhereTheyAreFinal) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    RowCopier copier;
    const Decoded d = decode_offering(write_png(c.spec), &copier);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(copier.begins, c.spec.interlaced ? 0 : 1);
    // A decode that succeeds must not withdraw the rows it offered.
    EXPECT_EQ(copier.ends, 0);
    if (copier.begins == 0) continue;
    EXPECT_EQ(copier.offered, d.picture.bitmap.get());
    std::vector<uint8_t> decoded;
    // Takes only kW * 3 bytes of each row, so that any padding behind the pixels stays out of the
    // comparison.
    for (uint32_t y = 0; y < kH; ++y) {
      decoded.insert(decoded.end(), d.picture.bitmap->row(y), d.picture.bitmap->row(y) + kW * 3);
    }
    EXPECT_EQ(copier.copied, decoded);
  }
  PngSpec profiled = find_case("rgb 8").spec;
  profiled.icc = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
  RowCopier copier;
  ASSERT_TRUE(decode_offering(write_png(profiled), &copier).ok);
  EXPECT_EQ(copier.begins, 0);
}

// Tries each length from the bare 8-byte signature up to one byte short of the full file, so even
// a cut in the last chunk must be noticed. Each cut is decoded twice, once without and once with a
// row copier.
TEST(Png, AFileCutAnywhereIsDamaged) {
  const std::vector<uint8_t> file = write_png(find_case("rgba 8").spec);
  for (std::size_t size = 8; size < file.size(); ++size) {
    SCOPED_TRACE(size);
    const Decoded d = decode(cut(file, size));
    ASSERT_FALSE(d.ok);
    EXPECT_EQ(d.reason.rfind("damaged data", 0), 0u) << d.reason;
    // Rows offered before the damage showed are let go before the bitmap is freed.
    RowCopier copier;
    EXPECT_FALSE(decode_offering(cut(file, size), &copier).ok);
    // How many cuts get as far as offering rows is left open; what counts is that each begin is
    // matched by an end.
    EXPECT_EQ(copier.ends, copier.begins);
  }
}

TEST(Png, ACorruptPixelChunkIsDamaged) {
  // This spec has no palette or profile, so IDAT directly follows IHDR. The offset comes to 44,
  // the fourth byte of the compressed data, and the chunk's stored CRC no longer matches it.
  std::vector<uint8_t> file = write_png(find_case("rgb 8").spec);
  // The IDAT's data starts after signature (8), IHDR (25) and the IDAT's length and type.
  file[8 + 25 + 8 + 3] ^= 0x55;
  const Decoded d = decode(file);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason.rfind("damaged data", 0), 0u) << d.reason;
}

namespace {

// Writes a chunk by hand: big-endian length, type, data, CRC. The length counts the data alone,
// whereas the CRC covers type and data, which is why those two are joined in body first.
void put_chunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& data) {
  const auto n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(n >> s));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out->insert(out->end(), body.begin(), body.end());
  const uLong crc = crc32(0, body.data(), static_cast<uInt>(body.size()));
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(crc >> s));
}

// A PNG whose header claims width x height over a few bytes of pixel data.
std::vector<uint8_t> lying_png(uint32_t width, uint32_t height) {
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(v >> s));
  // Completes the 13 bytes of IHDR with depth 8 and colour type 2 (RGB), no interlacing. The chunk
  // gets a correct CRC, so the header is well formed and only its size claim is false.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_chunk(&file, "IHDR", ihdr);
  put_chunk(&file, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  put_chunk(&file, "IEND", {});
  return file;
}

}  // namespace

// The first two rows have fewer pixels than the 2000 x 2000 picture that the default limit accepts
// below, so they are refused for the length of a side alone. The last row sets the limit one byte
// under what the picture needs, to pin the boundary.
TEST(Png, OversizedPicturesAreRefusedBeforeDecoding) {
  struct {
    uint32_t width, height;
    std::size_t limit;
    const char* reason;
  } const table[] = {
      {65536, 1, kDefaultDecodeLimit, "too large: 65536 x 1"},
      {1, 70000, kDefaultDecodeLimit, "too large: 1 x 70000"},
      {60000, 60000, kDefaultDecodeLimit, "too large: 60000 x 60000"},  // 14 GB decoded
      {7, 5, 139, "too large: 7 x 5"},                                   // 140 bytes decoded
  };
  for (const auto& row : table) {
    const Decoded d = decode(lying_png(row.width, row.height), row.limit);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason, row.reason);
  }
  // Within the limit, a header that promises more rows than the data holds is damaged.
  const Decoded short_data = decode(lying_png(300, 200));
  EXPECT_FALSE(short_data.ok);
  EXPECT_EQ(short_data.reason.rfind("damaged data", 0), 0u) << short_data.reason;
}

// The pixels take 2000 * 2000 * 3 = 12,000,000 bytes, above the limit of 8 << 20 = 8,388,608. The
// final decode under the default limit shows that the file itself is valid, so the refusal can
// only come from the limit.
TEST(Png, ADecompressionBombIsRefusedByTheLimit) {
  PngSpec spec;
  spec.width = 2000;
  spec.height = 2000;
  spec.samples = [](uint32_t, uint32_t) { return std::vector<uint16_t>{0, 0, 0}; };
  const std::vector<uint8_t> file = write_png(spec);
  ASSERT_LT(file.size(), 40000u);  // 12 MB of pixels in a few KB
  const Decoded d = decode(file, 8u << 20);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "too large: 2000 x 2000");
  EXPECT_TRUE(decode(file).ok);
}
