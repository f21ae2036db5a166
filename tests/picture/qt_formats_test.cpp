// The formats read through Qt's plugins: exact pixels for each, colour tables, alpha over
// white, the choice by content, and cut or lying files refused without a word on stderr.
#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include "fixtures.h"

using namespace fixtures;

namespace {

// Draws in RGB888 and converts at the end, because setPixel takes a table index, not a colour, in
// an indexed format. The 35 pixels have at most 35 colours, so a palette of 256 can hold them all
// exactly.
QImage qimage_7x5(QImage::Format format = QImage::Format_RGB888) {
  QImage image(kW, kH, QImage::Format_RGB888);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      image.setPixel(static_cast<int>(x), static_cast<int>(y), qRgb(p.r, p.g, p.b));
    }
  return image.convertToFormat(format);
}

// Falls from 255 at (0, 0) to 255 - 240 - 12 = 3 at (6, 4), so it does not wrap around and no
// pixel is fully transparent.
uint8_t alpha_at(uint32_t x, uint32_t y) { return static_cast<uint8_t>(255 - x * 40 - y * 3); }

QImage qimage_7x5_alpha() {
  // ARGB32 keeps colour and alpha apart. A premultiplied format would round the colours of nearly
  // transparent pixels, and over_white_7x5 would no longer match.
  QImage image(kW, kH, QImage::Format_ARGB32);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      image.setPixel(static_cast<int>(x), static_cast<int>(y), qRgba(p.r, p.g, p.b, alpha_at(x, y)));
    }
  return image;
}

// The expected result for qimage_7x5_alpha and the 32-bit TGA. All three take alpha from alpha_at,
// so a change there moves files and expectation together.
std::vector<Rgb> over_white_7x5() {
  std::vector<Rgb> v;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      const uint8_t a = alpha_at(x, y);
      v.push_back({over_white_ref(p.r, a), over_white_ref(p.g, a), over_white_ref(p.b, a)});
    }
  return v;
}

// A negative quality leaves the writer's default in place. A failed write is recorded as a test
// failure, but the bytes written so far are still returned.
std::vector<uint8_t> written_by_qt(const QImage& image, const char* format, int quality = -1,
                                   QImageIOHandler::Transformations turn = QImageIOHandler::TransformationNone) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (quality >= 0) writer.setQuality(quality);
  // Asks the writer to store the turn with the file; the orientation test then expects the decoder
  // to apply it.
  if (turn != QImageIOHandler::TransformationNone) writer.setTransformation(turn);
  EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
  return {bytes.begin(), bytes.end()};
}

// A GIF whose LZW stream never grows past 9-bit codes: a clear code every 100 pixels.
std::vector<uint8_t> gif_file(uint32_t w, uint32_t h, const std::vector<Rgb>& palette,
                              const std::vector<uint8_t>& indices, int transparent = -1,
                              uint32_t screen_w = 0, uint32_t screen_h = 0) {
  std::vector<uint8_t> f = {'G', 'I', 'F', '8', '9', 'a'};
  // Low byte first, as GIF stores its numbers.
  auto u16 = [&](uint32_t v) { f.push_back(static_cast<uint8_t>(v)), f.push_back(static_cast<uint8_t>(v >> 8)); };
  // The screen size can differ from the image size, which lets a test claim a huge screen around a
  // small image; 0 means the same as the image.
  u16(screen_w ? screen_w : w), u16(screen_h ? screen_h : h);
  f.insert(f.end(), {0xF7, 0, 0});  // a 256-colour global table
  // The flags promise 256 entries, so a shorter palette is filled up with black. Otherwise the
  // blocks after it would be read as colours.
  for (uint32_t i = 0; i < 256; ++i) {
    const Rgb c = i < palette.size() ? palette[i] : Rgb{0, 0, 0};
    f.insert(f.end(), {c.r, c.g, c.b});
  }
  // A graphic control extension: four bytes of data, with flag 1 saying that the transparent index
  // is valid, and no delay.
  if (transparent >= 0) f.insert(f.end(), {0x21, 0xF9, 4, 1, 0, 0, static_cast<uint8_t>(transparent), 0});
  f.push_back(0x2C);
  // The image's left and top corner, then its size. The zero flags after it mean no table of its
  // own and no interlacing.
  u16(0), u16(0), u16(w), u16(h);
  f.push_back(0);
  f.push_back(8);  // minimum code size
  std::vector<uint8_t> lzw;
  uint32_t acc = 0, bits = 0;
  // Packs 9-bit codes from the lowest bit up. At most 7 bits wait from the code before, so acc
  // holds no more than 16. Clear (256) and then 0 give the byte 0x00 with one bit left over, then
  // 0x01 with two left over.
  auto code = [&](uint32_t c) {
    acc |= c << bits;
    bits += 9;
    while (bits >= 8) lzw.push_back(static_cast<uint8_t>(acc)), acc >>= 8, bits -= 8;
  };
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // A decoder adds about one table entry for each code, starting at 258. With 100 pixels between
    // clears it stays below 358, far from the 512 at which codes would grow to 10 bits. The first
    // clear comes before any pixel.
    if (i % 100 == 0) code(256);
    code(indices[i]);
  }
  // The end code. The last byte is then filled up with zero bits: the 7 x 5 picture has 37 codes,
  // 333 bits, so 42 bytes.
  code(257);
  if (bits > 0) lzw.push_back(static_cast<uint8_t>(acc));
  // LZW data goes out in blocks of at most 255 bytes, each led by its length; the zero length
  // below ends them and 0x3B ends the file.
  for (std::size_t i = 0; i < lzw.size(); i += 255) {
    const std::size_t n = std::min<std::size_t>(255, lzw.size() - i);
    f.push_back(static_cast<uint8_t>(n));
    f.insert(f.end(), lzw.begin() + static_cast<std::ptrdiff_t>(i), lzw.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  f.push_back(0);
  f.push_back(0x3B);
  return f;
}

// Pixel i has index i, and the palette is the picture itself, so making index 9 transparent
// changes pixel 9 alone unless the caller looks at the table.
std::vector<uint8_t> gif_7x5(int transparent = -1) {
  std::vector<uint8_t> indices;
  for (uint8_t i = 0; i < 35; ++i) indices.push_back(i);
  return gif_file(kW, kH, picture_7x5(), indices, transparent);
}

// An uncompressed TGA, top row first; 32 bits carry alpha. Qt reads only files with the
// version 2 footer.
std::vector<uint8_t> tga_7x5(bool alpha) {
  // Type 2 is uncompressed true colour. In the last byte 0x20 puts the top row first, and 0x28
  // also declares 8 alpha bits. The sides fit in their low bytes, so the high ones are 0.
  std::vector<uint8_t> f = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, kW, 0, kH, 0,
                            static_cast<uint8_t>(alpha ? 32 : 24), static_cast<uint8_t>(alpha ? 0x28 : 0x20)};
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      // TGA stores blue first, with alpha last.
      f.insert(f.end(), {p.b, p.g, p.r});
      if (alpha) f.push_back(alpha_at(x, y));
    }
  // The length has to be given, because the text starts with zero bytes and would otherwise make
  // an empty string. The eight zeros are two offsets that point to no further areas.
  const std::string footer("\0\0\0\0\0\0\0\0TRUEVISION-XFILE.\0", 26);
  f.insert(f.end(), footer.begin(), footer.end());
  return f;
}

std::vector<uint8_t> text_ppm_7x5() {
  std::string s = "P3\n# the 7 x 5 picture\n7 5\n255\n";
  for (const Rgb& p : picture_7x5())
    s += std::to_string(p.r) + " " + std::to_string(p.g) + " " + std::to_string(p.b) + "\n";
  return {s.begin(), s.end()};
}

// A 4 x 2 RLE8 BMP: palette of four colours, two encoded rows, end of bitmap.
std::vector<uint8_t> rle8_bmp() {
  // In a pair, the first byte is a count and the second a palette index. A count of 0 is an
  // escape: 0, 0 ends the row, 0, 1 ends the bitmap, and 0, 4 announces four literal indices.
  // Literals are padded to an even length, which four already have.
  const std::vector<uint8_t> rle = {2, 1, 2, 2, 0, 0,   // bottom row: 1 1 2 2
                                    0, 4, 0, 3, 3, 0,   // top row, literal: 0 3 3 0
                                    0, 0, 0, 1};
  std::vector<uint8_t> f = {'B', 'M'};
  auto u32 = [&](uint32_t v) {
    for (int s = 0; s < 32; s += 8) f.push_back(static_cast<uint8_t>(v >> s));
  };
  auto u16 = [&](uint32_t v) { f.push_back(static_cast<uint8_t>(v)), f.push_back(static_cast<uint8_t>(v >> 8)); };
  // The pixels start after the file header, the info header and four palette entries of four
  // bytes: byte 70.
  const uint32_t offset = 14 + 40 + 16;
  u32(offset + static_cast<uint32_t>(rle.size())), u32(0), u32(offset);
  // In order: header size, width, height, planes, bits, compression (1 for RLE8), data size,
  // resolution both ways, colours used, important colours. A positive height means the bottom row
  // comes first.
  u32(40), u32(4), u32(2), u16(1), u16(8), u32(1), u32(static_cast<uint32_t>(rle.size())), u32(2835), u32(2835),
      u32(4), u32(0);
  for (const Rgb& c : std::vector<Rgb>{{10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}})
    f.insert(f.end(), {c.b, c.g, c.r, 0});
  f.insert(f.end(), rle.begin(), rle.end());
  return f;
}

// Uses qGray's weighting, so the PGM row holds only while Qt's conversion to Grayscale8 weighs the
// channels the same way.
std::vector<Rgb> grey_7x5() {
  std::vector<Rgb> v;
  for (const Rgb& p : picture_7x5()) {
    const auto g = static_cast<uint8_t>(qGray(p.r, p.g, p.b));
    v.push_back({g, g, g});
  }
  return v;
}

std::vector<Rgb> mono_7x5() {
  std::vector<Rgb> v;
  for (const Rgb& p : grey_7x5()) {
    // Grey 127 becomes black and 128 white.
    const uint8_t m = p.r > 127 ? 255 : 0;
    v.push_back({m, m, m});
  }
  return v;
}

// Sets the bits one by one, since Qt's conversion to a mono format dithers by default and would
// not give mono_7x5. In this format setPixel takes a table index, so 1 means white.
QImage mono_image() {
  QImage image(kW, kH, QImage::Format_Mono);
  image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  const std::vector<Rgb> m = mono_7x5();
  for (uint32_t i = 0; i < m.size(); ++i)
    image.setPixel(static_cast<int>(i % kW), static_cast<int>(i / kW), m[i].r ? 1 : 0);
  return image;
}

}  // namespace

// Expected pixels run row by row from the top, whatever order the file uses: rle8_bmp stores its
// bottom row first, yet 0 3 3 0 leads here. WebP is written at quality 100, where Qt's writer is
// lossless; a lower value would not give exact pixels.
TEST(QtFormats, EachFormatDecodesToTheExactPixels) {
  struct {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<Rgb> expected;
  } const table[] = {
      {"BMP 24-bit", written_by_qt(qimage_7x5(), "bmp"), picture_7x5()},
      {"BMP 8-bit palette", written_by_qt(qimage_7x5(QImage::Format_Indexed8), "bmp"), picture_7x5()},
      {"BMP RLE8", rle8_bmp(), {{10, 20, 30}, {0, 0, 200}, {0, 0, 200}, {10, 20, 30},
                                {200, 0, 0}, {200, 0, 0}, {0, 200, 0}, {0, 200, 0}}},
      {"binary PPM", written_by_qt(qimage_7x5(), "ppm"), picture_7x5()},
      {"text PPM", text_ppm_7x5(), picture_7x5()},
      {"PGM", written_by_qt(qimage_7x5(QImage::Format_Grayscale8), "pgm"), grey_7x5()},
      {"PBM", written_by_qt(mono_image(), "pbm"), mono_7x5()},
      {"TIFF", written_by_qt(qimage_7x5(), "tiff"), picture_7x5()},
      {"TIFF with alpha", written_by_qt(qimage_7x5_alpha(), "tiff"), over_white_7x5()},
      {"WebP lossless", written_by_qt(qimage_7x5(), "webp", 100), picture_7x5()},
      {"WebP lossless with alpha", written_by_qt(qimage_7x5_alpha(), "webp", 100), over_white_7x5()},
      {"GIF", gif_7x5(), picture_7x5()},
      {"TGA 24-bit", tga_7x5(false), picture_7x5()},
      {"TGA 32-bit", tga_7x5(true), over_white_7x5()},
      {"ICO", written_by_qt(qimage_7x5(), "ico"), picture_7x5()},
      {"XPM", written_by_qt(qimage_7x5(), "xpm"), picture_7x5()},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Decoded d = decode(row.file);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(describe(d.pixels), describe(row.expected));
  }
}

TEST(QtFormats, PalettePicturesDeliverTheirColourTable) {
  std::vector<uint8_t> indices;
  for (uint8_t i = 0; i < 35; ++i) indices.push_back(i);
  for (const auto& file : {gif_7x5(), written_by_qt(qimage_7x5(QImage::Format_Indexed8), "bmp")}) {
    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << d.reason;
    // At least, not exactly: the GIF table is filled up to 256 entries, beyond the 35 in use.
    ASSERT_GE(d.picture.cregs.size(), 35u * 3);
    ASSERT_EQ(d.picture.cregs.size() % 3, 0u);
    // Every pixel's colour is in the table, in the 32-bit form.
    for (const Rgb& p : d.pixels) {
      bool found = false;
      // Steps by whole colours, so three neighbouring entries of different colours cannot pass as
      // one. The 32-bit form repeats the byte: 200 (0xC8) becomes 0xC8C8C8C8.
      for (std::size_t i = 0; i < d.picture.cregs.size() && !found; i += 3)
        found = d.picture.cregs[i] == p.r * 0x01010101u && d.picture.cregs[i + 1] == p.g * 0x01010101u &&
                d.picture.cregs[i + 2] == p.b * 0x01010101u;
      EXPECT_TRUE(found) << describe({p});
    }
  }
  EXPECT_TRUE(decode(written_by_qt(qimage_7x5(), "bmp")).picture.cregs.empty());
}

TEST(QtFormats, AGifTransparentColourBecomesWhite) {
  const Decoded d = decode(gif_7x5(9));
  ASSERT_TRUE(d.ok) << d.reason;
  std::vector<Rgb> expected = picture_7x5();
  // Index 9 is pixel (2, 1), the only one that uses it.
  expected[9] = {255, 255, 255};
  EXPECT_EQ(describe(d.pixels), describe(expected));
}

TEST(QtFormats, OrientationStoredInTheFileIsApplied) {
  const std::vector<uint8_t> file = written_by_qt(qimage_7x5(), "tiff", -1, QImageIOHandler::TransformationRotate90);
  const Decoded d = decode(file);
  ASSERT_TRUE(d.ok) << d.reason;
  // A quarter turn swaps the sides, so the 7 x 5 file shows as 5 x 7. Settled before the pixels
  // are indexed below.
  ASSERT_EQ(d.picture.width, kH);
  ASSERT_EQ(d.picture.height, kW);
  // Turned right: the top row shows the stored left column, bottom to top.
  EXPECT_EQ(describe({d.pixels[0]}), describe({pixel(0, kH - 1)}));
  // The last pixel of the top row is the stored top left corner.
  EXPECT_EQ(describe({d.pixels[kH - 1]}), describe({pixel(0, 0)}));
}

TEST(QtFormats, FilesCutInsideTheirPixelsAreDamaged) {
  std::vector<uint8_t> big_indices(64 * 48);
  // Stays within the 35 colours that the palette fills.
  for (std::size_t i = 0; i < big_indices.size(); ++i) big_indices[i] = static_cast<uint8_t>(i % 35);
  QImage big = qimage_7x5().scaled(64, 48);
  struct {
    const char* name;
    std::vector<uint8_t> file;
    // Rows without a list of their own get these cuts. The TGA stops at 0.8 because its pixels end
    // at byte 123 of 149, and 0.8 keeps 119.
    std::vector<double> parts = {0.3, 0.6, 0.9, 0.99};
  } const table[] = {
      {"GIF", gif_file(64, 48, picture_7x5(), big_indices)},
      {"BMP", written_by_qt(big, "bmp")},
      {"BMP RLE8", rle8_bmp(), {0.85, 0.9}},  // inside the rows; a missing end code alone is no loss
      {"PPM", written_by_qt(big, "ppm")},
      {"TIFF", written_by_qt(big, "tiff")},
      {"WebP", written_by_qt(big, "webp", 100)},
      {"TGA", tga_7x5(false), {0.3, 0.6, 0.8}},  // inside the pixels; the footer after them is optional
      {"ICO", written_by_qt(big, "ico")},
  };
  for (const auto& row : table) {
    // The whole file has to decode first, or a refusal of its cut form would prove nothing.
    ASSERT_TRUE(decode(row.file).ok) << row.name;
    for (double part : row.parts) {
      const auto size = static_cast<std::size_t>(static_cast<double>(row.file.size()) * part);
      SCOPED_TRACE(testing::Message() << row.name << " cut to " << size << " of " << row.file.size());
      const Decoded d = decode(cut(row.file, size));
      EXPECT_FALSE(d.ok);
      // Searching back from position 0 can match only at the start, so this tests the prefix.
      EXPECT_EQ(d.reason.rfind("damaged data", 0), 0u) << d.reason;
    }
  }
}

TEST(QtFormats, LyingSizesAreRefusedBeforeDecoding) {
  std::vector<uint8_t> bmp = written_by_qt(qimage_7x5(), "bmp");
  // The BMP header holds the width from byte 18 and the height from byte 22, low byte first; 30000
  // is 0x7530.
  bmp[18] = 0x30, bmp[19] = 0x75, bmp[22] = 0x30, bmp[23] = 0x75;  // 30000 x 30000
  EXPECT_EQ(decode(bmp).reason, "too large: 30000 x 30000");
  // Only the screen lies here; the image inside is still 7 x 5 with 35 valid indices, so the
  // refusal rests on the screen size.
  const std::vector<uint8_t> gif = gif_file(kW, kH, picture_7x5(), std::vector<uint8_t>(35), -1, 65535, 65535);
  EXPECT_EQ(decode(gif).reason, "too large: 65535 x 65535");
  // 7 x 5 pixels at four bytes each need 140, one more than this limit.
  EXPECT_EQ(decode(gif_7x5(), 139).reason, "too large: 7 x 5");
}

TEST(QtFormats, TheDecoderIsChosenByContent) {
  TempDir dir;
  const std::vector<uint8_t> gif = gif_7x5();
  // The name says PNG and the bytes say GIF; a choice by extension would fail here.
  write_file(dir.file("really-a-gif.png"), gif);
  DecodedPicture picture;
  std::string reason;
  ASSERT_TRUE(decode_picture(dir.file("really-a-gif.png").c_str(), &picture, &reason)) << reason;
  EXPECT_EQ(describe(pixels_of(*picture.bitmap)), describe(picture_7x5()));

  const std::string text = "just some words, no picture\n";
  // The last file is a valid IFF opening with a form type that is no picture, so the reason names
  // the type instead of denying the format.
  struct {
    std::vector<uint8_t> file;
    const char* reason;
  } const table[] = {
      {{}, "not a picture file: the file is empty"},
      {{text.begin(), text.end()}, "not a picture file"},
      {{'F', 'O', 'R', 'M', 0, 0, 0, 4, '8', 'S', 'V', 'X'}, "unknown format: IFF 8SVX"},
  };
  for (const auto& row : table) EXPECT_EQ(decode(row.file).reason, row.reason);
}

TEST(QtFormats, UnreadableFilesSayWhy) {
  TempDir dir;
  DecodedPicture picture;
  std::string reason;
  EXPECT_FALSE(decode_picture(dir.file("missing").c_str(), &picture, &reason));
  EXPECT_EQ(reason, "cannot read file: No such file or directory");
  // An empty name leaves the directory itself, which exists but cannot be read as a file.
  EXPECT_FALSE(decode_picture(dir.file("").c_str(), &picture, &reason));
  EXPECT_EQ(reason, "cannot read file: Is a directory");
}

TEST(QtFormats, NoLibraryPrintsToTheTerminal) {
  const std::vector<std::vector<uint8_t>> damaged = {
      cut(written_by_qt(qimage_7x5(), "tiff"), 200), cut(written_by_qt(qimage_7x5(), "tiff"), 304),
      cut(gif_7x5(), 800),   cut(written_by_qt(qimage_7x5(), "png"), 60),
      cut(written_by_qt(qimage_7x5(), "jpeg"), 300), cut(written_by_qt(qimage_7x5(), "xpm"), 300),
  };
  std::vector<std::string> reasons;
  const std::string printed = stderr_of([&] {
    for (const auto& file : damaged) {
      // New for each file, so that a reason left over from the file before cannot pass for this
      // one's.
      DecodedPicture picture;
      std::string reason;
      decode_picture_data(file, &picture, &reason);
      reasons.push_back(reason);
    }
  });
  EXPECT_EQ(printed, "");
  // Checked after the capture, where a file that decoded by mistake shows up too, as its reason
  // lacks the prefix.
  for (const std::string& r : reasons) EXPECT_EQ(r.rfind("damaged data", 0), 0u) << r;
}

TEST(QtFormats, ReasonsAreInOurOwnWordsNotTheLibraries) {
  // A TIFF compressed by a scheme no codec knows: libtiff and Qt say so in their own terms.
  std::vector<uint8_t> tiff = written_by_qt(qimage_7x5(), "tiff");
  // The bytes below are put together low byte first, which is right only for a little-endian TIFF.
  ASSERT_EQ(tiff[0], 'I');
  // Bytes 4 to 7 hold the directory's offset. The top byte is widened before its shift, since an
  // int could overflow from 128 up.
  const std::size_t ifd = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | std::size_t{tiff[7]} << 24;
  // The directory is a two-byte count followed by 12-byte entries. Only the count's low byte is
  // read, enough for up to 255 entries, and the size check keeps each entry inside the file.
  for (std::size_t i = ifd + 2; i + 12 <= tiff.size() && i < ifd + 2 + 12 * std::size_t{tiff[ifd]}; i += 12) {
    // Tag 259 is the compression; its value sits 8 bytes into the entry.
    if ((tiff[i] | tiff[i + 1] << 8) == 259) tiff[i + 8] = 0x39, tiff[i + 9] = 0x30;  // 12345
  }
  const struct {
    std::vector<uint8_t> file;
    const char* reason;
  } table[] = {
      {cut(written_by_qt(qimage_7x5(), "tiff"), 200), "damaged data: the TIFF data cannot be read"},
      {tiff, "damaged data: the TIFF data cannot be read"},
      {cut(written_by_qt(qimage_7x5(), "xpm"), 300), "damaged data: the XPM data cannot be read"},
  };
  for (const auto& row : table) EXPECT_EQ(decode(row.file).reason, row.reason);
}
