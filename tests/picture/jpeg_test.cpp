// JPEG decoding: baseline, progressive, greyscale and CMYK within a stated tolerance, EXIF
// orientation, colour profiles, and files that end early refused.
#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>
#include <lcms2.h>

#include <QBuffer>
#include <QColorSpace>
#include <QColorTransform>
#include <QImage>
#include <QImageReader>

#include <csetjmp>
#include <cstring>

#include "base/threads.h"
#include "fixtures.h"
#include "picture/colour.h"
#include "picture/formats/jpeg_reader.h"

using namespace fixtures;

namespace {

// At quality 100 without chroma subsampling the 7 x 5 picture comes back within this.
constexpr int kTolerance = 4;

enum class Kind { Rgb, Grey, CmykAdobe, CmykPlain };

struct JpegSpec {
  JpegSpec() = default;
  JpegSpec(Kind k, bool p) : kind(k), progressive(p) {}
  Kind kind = Kind::Rgb;
  bool progressive = false;
  std::vector<uint8_t> exif;  // APP1 payload
  QByteArray icc;
  uint32_t width = kW, height = kH;
};

struct ErrorJump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

std::vector<uint8_t> write_jpeg(const JpegSpec& s) {
  jpeg_compress_struct c{};
  ErrorJump err{};
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr ci) { std::longjmp(reinterpret_cast<ErrorJump*>(ci->err)->jump, 1); };
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buffer);
    ADD_FAILURE() << "libjpeg could not write the fixture";
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = s.width;
  c.image_height = s.height;
  const bool cmyk = s.kind == Kind::CmykAdobe || s.kind == Kind::CmykPlain;
  c.input_components = s.kind == Kind::Grey ? 1 : cmyk ? 4 : 3;
  c.in_color_space = s.kind == Kind::Grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  if (cmyk) jpeg_set_colorspace(&c, JCS_CMYK);
  c.write_Adobe_marker = s.kind == Kind::CmykAdobe;
  jpeg_set_quality(&c, 100, TRUE);
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (s.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (!s.exif.empty())
    jpeg_write_marker(&c, JPEG_APP0 + 1, s.exif.data(), static_cast<unsigned>(s.exif.size()));
  if (!s.icc.isEmpty())
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(s.icc.constData()),
                           static_cast<unsigned>(s.icc.size()));
  std::vector<uint8_t> row(std::size_t{s.width} * 4);
  while (c.next_scanline < s.height) {
    const uint32_t y = c.next_scanline;
    for (uint32_t x = 0; x < s.width; ++x) {
      const Rgb p = pixel(x % kW, y % kH);
      switch (s.kind) {
        case Kind::Rgb:
          row[x * 3] = p.r, row[x * 3 + 1] = p.g, row[x * 3 + 2] = p.b;
          break;
        case Kind::Grey:
          row[x] = p.g;
          break;
        case Kind::CmykAdobe:  // inverted inks: full ink is 0; K = 255 leaves the colour
          row[x * 4] = p.r, row[x * 4 + 1] = p.g, row[x * 4 + 2] = p.b, row[x * 4 + 3] = 255;
          break;
        case Kind::CmykPlain:
          row[x * 4] = 255 - p.r, row[x * 4 + 1] = 255 - p.g, row[x * 4 + 2] = 255 - p.b, row[x * 4 + 3] = 0;
          break;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// An EXIF block holding only the orientation tag, in either byte order, as a SHORT (type 3,
// the standard's) or as a LONG (4), SSHORT (8) or SLONG (9), what some writers store.
std::vector<uint8_t> exif_with_orientation(int orientation, bool little_endian, int type = 3) {
  const bool as_long = type == 4 || type == 9;
  std::vector<uint8_t> e = {'E', 'x', 'i', 'f', 0, 0};
  auto u16 = [&](uint32_t v) {
    if (little_endian) {
      e.push_back(static_cast<uint8_t>(v)), e.push_back(static_cast<uint8_t>(v >> 8));
    } else {
      e.push_back(static_cast<uint8_t>(v >> 8)), e.push_back(static_cast<uint8_t>(v));
    }
  };
  auto u32 = [&](uint32_t v) {
    if (little_endian) {
      u16(v & 0xFFFF), u16(v >> 16);
    } else {
      u16(v >> 16), u16(v & 0xFFFF);
    }
  };
  e.push_back(little_endian ? 'I' : 'M'), e.push_back(little_endian ? 'I' : 'M');
  u16(42), u32(8);
  u16(1);                                      // one entry
  u16(0x0112), u16(static_cast<uint32_t>(type)), u32(1);
  if (as_long) {
    u32(static_cast<uint32_t>(orientation));
  } else {
    u16(static_cast<uint32_t>(orientation)), u16(0);
  }
  u32(0);                                      // no next directory
  return e;
}

std::vector<Rgb> as_grey(const std::vector<Rgb>& v) {
  std::vector<Rgb> g;
  for (const Rgb& p : v) g.push_back({p.g, p.g, p.g});
  return g;
}

// What Qt's own JPEG reader makes of the same bytes, with EXIF orientation applied.
std::vector<Rgb> decoded_by_qt(const std::vector<uint8_t>& file) {
  QByteArray bytes(reinterpret_cast<const char*>(file.data()), static_cast<qsizetype>(file.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpeg");
  reader.setAutoTransform(true);
  const QImage image = reader.read().convertToFormat(QImage::Format_RGB888);
  std::vector<Rgb> v;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const uint8_t* p = image.constScanLine(y) + x * 3;
      v.push_back({p[0], p[1], p[2]});
    }
  return v;
}

}  // namespace

// The picture as inks (C = 255 - R, ..., no black), rendered through the standard press
// profile by LittleCMS, perceptually: what a CMYK JPEG without a profile shows.
std::vector<Rgb> through_press_profile(const std::vector<Rgb>& picture) {
  cmsHPROFILE press = cmsOpenProfileFromFile(PICARELLO_PRESS_PROFILE, "r");
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(press, TYPE_CMYK_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  std::vector<Rgb> out;
  for (const Rgb& p : picture) {
    const uint8_t ink[4] = {uint8_t(255 - p.r), uint8_t(255 - p.g), uint8_t(255 - p.b), 0};
    uint8_t rgb[3];
    cmsDoTransform(t, ink, rgb, 1);
    out.push_back({rgb[0], rgb[1], rgb[2]});
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(press);
  return out;
}

TEST(Jpeg, EveryKindDecodesWithinTheTolerance) {
  struct {
    const char* name;
    JpegSpec spec;
    std::vector<Rgb> expected;
  } const table[] = {
      {"baseline", {Kind::Rgb, false}, picture_7x5()},
      {"progressive", {Kind::Rgb, true}, picture_7x5()},
      {"greyscale", {Kind::Grey, false}, as_grey(picture_7x5())},
      {"greyscale progressive", {Kind::Grey, true}, as_grey(picture_7x5())},
      {"CMYK, Adobe (inverted inks)", {Kind::CmykAdobe, false}, through_press_profile(picture_7x5())},
      {"CMYK without the Adobe marker", {Kind::CmykPlain, false}, through_press_profile(picture_7x5())},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Decoded d = decode(write_jpeg(row.spec));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.picture.width, kW);
    EXPECT_EQ(d.picture.height, kH);
    EXPECT_LE(max_difference(d.pixels, row.expected), kTolerance) << describe(d.pixels);
    EXPECT_TRUE(d.picture.cregs.empty());
  }
}

TEST(Jpeg, ExifOrientationTurnsThePictureUpright) {
  // Where displayed pixel (X, Y) comes from in the stored picture, for each orientation.
  const auto source_of = [](int o, uint32_t X, uint32_t Y) -> std::pair<uint32_t, uint32_t> {
    switch (o) {
      case 2: return {kW - 1 - X, Y};
      case 3: return {kW - 1 - X, kH - 1 - Y};
      case 4: return {X, kH - 1 - Y};
      case 5: return {Y, X};
      case 6: return {Y, kH - 1 - X};
      case 7: return {kW - 1 - Y, kH - 1 - X};
      case 8: return {kW - 1 - Y, X};
      default: return {X, Y};
    }
  };
  for (int o = 1; o <= 8; ++o) {
    for (const auto& [little, type] : {std::pair{true, 3}, {false, 3}, {true, 4}, {false, 4}, {true, 8},
                                       {false, 8}, {true, 9}, {false, 9}}) {
      SCOPED_TRACE(testing::Message() << "orientation " << o << (little ? " II" : " MM") << " type " << type);
      JpegSpec spec;
      spec.exif = exif_with_orientation(o, little, type);
      const std::vector<uint8_t> file = write_jpeg(spec);
      const Decoded d = decode(file);
      ASSERT_TRUE(d.ok) << d.reason;
      const bool turned = o >= 5;
      ASSERT_EQ(d.picture.width, turned ? kH : kW);
      ASSERT_EQ(d.picture.height, turned ? kW : kH);
      std::vector<Rgb> expected;
      for (uint32_t Y = 0; Y < d.picture.height; ++Y)
        for (uint32_t X = 0; X < d.picture.width; ++X) {
          const auto [sx, sy] = source_of(o, X, Y);
          expected.push_back(pixel(sx, sy));
        }
      EXPECT_LE(max_difference(d.pixels, expected), kTolerance) << describe(d.pixels);
      // Qt's reader takes the SHORT form only.
      if (type == 3) {
        EXPECT_LE(max_difference(d.pixels, decoded_by_qt(file)), 2) << "Qt turns it otherwise";
      }
    }
  }
}

TEST(Jpeg, AnEmbeddedProfileIsConvertedToSrgb) {
  JpegSpec spec;
  const QColorSpace adobe(QColorSpace::AdobeRgb);
  spec.icc = adobe.iccProfile();
  const Decoded d = decode(write_jpeg(spec));
  ASSERT_TRUE(d.ok) << d.reason;
  const QColorTransform t = adobe.transformationToColorSpace(QColorSpace(QColorSpace::SRgb));
  std::vector<Rgb> expected;
  for (const Rgb& p : picture_7x5()) {
    const QRgb m = t.map(qRgb(p.r, p.g, p.b));
    expected.push_back({static_cast<uint8_t>(qRed(m)), static_cast<uint8_t>(qGreen(m)),
                        static_cast<uint8_t>(qBlue(m))});
  }
  EXPECT_LE(max_difference(d.pixels, expected), kTolerance + 2) << describe(d.pixels);
  EXPECT_GT(max_difference(d.pixels, picture_7x5()), kTolerance + 2) << "the profile was not applied";
}

// A picture large enough to be converted in bands while it decodes, on a helper thread
// when there is a core for one: the same pixels as converting the decoded picture after,
// and a file that ends early leaves the helper nothing to touch.
TEST(Jpeg, ALargePictureConvertedWhileItDecodesMatchesConvertingItAfter) {
  JpegSpec spec;
  spec.width = 1500;
  spec.height = 803;  // the last band short
  const std::vector<uint8_t> plain_file = write_jpeg(spec);
  spec.icc = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
  const std::vector<uint8_t> file = write_jpeg(spec);
  const std::span<const uint8_t> icc(reinterpret_cast<const uint8_t*>(spec.icc.constData()),
                                     static_cast<std::size_t>(spec.icc.size()));
  std::string reason;
  DecodedPicture expected;
  ASSERT_TRUE(read_jpeg(plain_file, &expected, &reason, kDefaultDecodeLimit)) << reason;
  convert_bitmap_to_srgb(expected.bitmap.get(), icc);
  for (const unsigned threads : {1u, 2u, 0u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    set_picture_thread_budget(threads);
    DecodedPicture decoded;
    ASSERT_TRUE(read_jpeg(file, &decoded, &reason, kDefaultDecodeLimit)) << reason;
    ASSERT_EQ(decoded.height, spec.height);
    uint32_t different_rows = 0;
    for (uint32_t y = 0; y < spec.height; ++y)
      different_rows += std::memcmp(decoded.bitmap->row(y), expected.bitmap->row(y), std::size_t{spec.width} * 3) != 0;
    EXPECT_EQ(different_rows, 0u);
    DecodedPicture cut_short;
    EXPECT_FALSE(read_jpeg(cut(file, file.size() * 2 / 3), &cut_short, &reason, kDefaultDecodeLimit));
  }
  set_picture_thread_budget(0);
}

TEST(Jpeg, AProfileQtCannotUseIsLeftOutQuietly) {
  JpegSpec spec;
  QByteArray broken = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
  broken.resize(broken.size() / 2);
  spec.icc = broken;
  Decoded d;
  const std::string printed = stderr_of([&] { d = decode(write_jpeg(spec)); });
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_LE(max_difference(d.pixels, picture_7x5()), kTolerance);
  EXPECT_EQ(printed, "");
}

TEST(Jpeg, AFileThatEndsEarlyIsDamaged) {
  for (bool progressive : {false, true}) {
    JpegSpec spec;
    spec.progressive = progressive;
    spec.width = 64;
    spec.height = 48;
    const std::vector<uint8_t> file = write_jpeg(spec);
    ASSERT_TRUE(decode(file).ok);
    for (std::size_t size : {std::size_t{2}, std::size_t{100}, file.size() / 2, file.size() - 2}) {
      SCOPED_TRACE(testing::Message() << (progressive ? "progressive, " : "baseline, ") << size << " bytes");
      const Decoded d = decode(cut(file, size));
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.reason.rfind("damaged data", 0), 0u) << d.reason;
    }
  }
}

TEST(Jpeg, KindsLibjpegCannotDecodeAreNamedNotCalledDamaged) {
  struct Case {
    uint8_t sof;
    uint8_t precision;
    const char* reason;
  };
  const Case cases[] = {
      {0xC1, 12, "unknown format: 12-bit JPEG (only 8-bit JPEG is supported)"},
      {0xC3, 16, "unknown format: lossless or hierarchical JPEG"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = write_jpeg(JpegSpec());
    // The frame header as the other coding processes write it: its marker, and the sample
    // precision right after its length.
    for (std::size_t i = 2; i + 4 < file.size(); ++i) {
      if (file[i] == 0xFF && file[i + 1] == 0xC0) {
        file[i + 1] = c.sof;
        file[i + 4] = c.precision;
        break;
      }
    }
    EXPECT_EQ(decode(file).reason, c.reason);
  }
}

TEST(Jpeg, OversizedPicturesAreRefusedBeforeDecoding) {
  JpegSpec spec;
  std::vector<uint8_t> file = write_jpeg(spec);
  EXPECT_EQ(decode(file, 139).reason, "too large: 7 x 5");
  // The frame header (SOF0) holds the height and width; make it claim 65000 x 65000.
  for (std::size_t i = 2; i + 8 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = file[i + 7] = 65000 >> 8;
      file[i + 6] = file[i + 8] = 65000 & 0xFF;
      break;
    }
  }
  const Decoded d = decode(file);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "too large: 65000 x 65000");
}


// Rows offered while decoding are the decoded picture's own, final as they come: a reader
// taking each as soon as it is published ends up with the picture.
TEST(Jpeg, OffersItsRowsAsTheyAreDecoded) {
  const JpegSpec specs[] = {{Kind::Rgb, false}, {Kind::Rgb, true}, {Kind::Grey, false},
                            {Kind::CmykAdobe, false}, {Kind::CmykPlain, true}};
  for (JpegSpec spec : specs) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(spec.kind)
                                    << (spec.progressive ? ", progressive" : ""));
    spec.width = 61;
    spec.height = 203;
    RowCopier copier;
    const Decoded d = decode_offering(write_jpeg(spec), &copier);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(copier.begins, 1);
    EXPECT_EQ(copier.ends, 0);
    EXPECT_EQ(copier.offered, d.picture.bitmap.get());
    EXPECT_EQ(copier.size, std::make_pair(61u, 203u));
    const BitMap& bm = *d.picture.bitmap;
    ASSERT_EQ(copier.copied.size(), std::size_t{61} * 3 * 203);
    for (uint32_t y = 0; y < 203; ++y) {
      ASSERT_EQ(std::memcmp(copier.copied.data() + std::size_t{y} * 61 * 3, bm.row(y), 61 * 3), 0)
          << "row " << y;
    }
  }
}

// Rows that a profile or an orientation changes after decoding are not offered.
TEST(Jpeg, OffersNoRowsThatChangeAfterDecoding) {
  JpegSpec turned;
  turned.exif = exif_with_orientation(6, false);
  JpegSpec profiled;
  profiled.icc = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
  for (const JpegSpec& spec : {turned, profiled}) {
    RowCopier copier;
    const Decoded d = decode_offering(write_jpeg(spec), &copier);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(copier.begins, 0);
  }
}

// A file found damaged after its rows were offered: the reader is let go before the bitmap
// is freed, and the rows close short of a verdict.
TEST(Jpeg, ADamagedFileLetsItsRowsGoBeforeFreeingThem) {
  JpegSpec spec;
  spec.width = 64;
  spec.height = 480;
  const std::vector<uint8_t> file = write_jpeg(spec);
  for (const std::size_t size : {file.size() / 2, file.size() - 2}) {
    SCOPED_TRACE(testing::Message() << size << " of " << file.size() << " bytes");
    RowCopier copier;
    const Decoded d = decode_offering(cut(file, size), &copier);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason.rfind("damaged data", 0), 0u) << d.reason;
    EXPECT_EQ(copier.begins, 1);
    EXPECT_EQ(copier.ends, 1);
    EXPECT_FALSE(copier.rows().wait_closed());
  }
}
