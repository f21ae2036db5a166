// Camera raw decoding through LibRaw, on DNG files built here from their tags: the
// camera's white balance and colour matrix are used, the orientation applied once; plain
// TIFF files still go to the TIFF reader; broken and oversized files are refused without
// a word on the terminal.
#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <cstring>

#include "fixtures.h"

using namespace fixtures;

namespace {

// A little-endian TIFF of one IFD, its entries given in ascending tag order and the
// strip appended after them.
class TiffBuilder {
 public:
  enum Type : uint16_t { Byte = 1, Ascii = 2, Short = 3, Long = 4, Rational = 5, SRational = 10 };

  void add(uint16_t tag, Type type, std::vector<uint8_t> value, uint32_t count) {
    entries_.push_back({tag, type, count, std::move(value)});
  }
  void shorts(uint16_t tag, std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> b;
    for (uint16_t x : v) b.insert(b.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8)});
    add(tag, Short, b, static_cast<uint32_t>(v.size()));
  }
  void longs(uint16_t tag, std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> b;
    for (uint32_t x : v) append32(&b, x);
    add(tag, Long, b, static_cast<uint32_t>(v.size()));
  }
  void bytes(uint16_t tag, std::initializer_list<uint8_t> v) {
    add(tag, Byte, v, static_cast<uint32_t>(v.size()));
  }
  void text(uint16_t tag, const char* s) {
    std::vector<uint8_t> b(s, s + std::strlen(s) + 1);
    add(tag, Ascii, b, static_cast<uint32_t>(b.size()));
  }
  // Fractions as numerator / 10000.
  void fractions(uint16_t tag, Type type, std::initializer_list<double> v) {
    std::vector<uint8_t> b;
    for (double x : v) {
      append32(&b, static_cast<uint32_t>(static_cast<int32_t>(x * 10000)));
      append32(&b, 10000);
    }
    add(tag, type, b, static_cast<uint32_t>(v.size()));
  }

  // StripOffsets (273) must be among the entries; its value is filled in here.
  std::vector<uint8_t> build(const std::vector<uint8_t>& strip) const {
    std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const uint32_t ifd_size = 2 + 12 * static_cast<uint32_t>(entries_.size()) + 4;
    uint32_t extra = 8 + ifd_size;
    std::vector<uint8_t> tail;
    for (const Entry& e : entries_)
      if (e.value.size() > 4) tail.resize(tail.size() + ((e.value.size() + 1) & ~std::size_t{1}));
    const uint32_t strip_at = extra + static_cast<uint32_t>(tail.size());
    tail.clear();
    out.push_back(static_cast<uint8_t>(entries_.size()));
    out.push_back(0);
    for (const Entry& e : entries_) {
      std::vector<uint8_t> value = e.value;
      if (e.tag == 273) {
        value.clear();
        append32(&value, strip_at);
      }
      out.insert(out.end(), {static_cast<uint8_t>(e.tag), static_cast<uint8_t>(e.tag >> 8),
                             static_cast<uint8_t>(e.type), 0});
      append32(&out, e.count);
      if (value.size() <= 4) {
        value.resize(4, 0);
        out.insert(out.end(), value.begin(), value.end());
      } else {
        append32(&out, extra + static_cast<uint32_t>(tail.size()));
        tail.insert(tail.end(), value.begin(), value.end());
        if (tail.size() % 2) tail.push_back(0);
      }
    }
    append32(&out, 0);
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), strip.begin(), strip.end());
    return out;
  }

 private:
  struct Entry {
    uint16_t tag;
    Type type;
    uint32_t count;
    std::vector<uint8_t> value;
  };
  static void append32(std::vector<uint8_t>* b, uint32_t x) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  std::vector<Entry> entries_;
};

void put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

struct DngSpec {
  uint32_t width = 32, height = 24;  // LibRaw takes no raw picture below 22 x 22
  bool mosaic = false;     // a colour filter array, else linear RGB
  uint16_t orientation = 1;
  // Linear: the left half red, the right half blue. Mosaic: every photosite at these
  // levels by its filter colour.
  uint16_t red = 60000, green = 30000, blue = 60000;
  double neutral[3] = {1.0, 1.0, 1.0};  // the camera's white balance, as recorded
};

std::vector<uint8_t> make_dng(const DngSpec& s) {
  const uint16_t samples = s.mosaic ? 1 : 3;
  std::vector<uint8_t> strip;
  for (uint32_t y = 0; y < s.height; ++y)
    for (uint32_t x = 0; x < s.width; ++x) {
      if (s.mosaic) {
        // RGGB
        const bool even_row = y % 2 == 0, even_col = x % 2 == 0;
        put16(&strip, even_row && even_col ? s.red : !even_row && !even_col ? s.blue : s.green);
      } else if (x < s.width / 2) {
        put16(&strip, s.red), put16(&strip, 2000), put16(&strip, 2000);
      } else {
        put16(&strip, 2000), put16(&strip, 2000), put16(&strip, s.blue);
      }
    }
  TiffBuilder t;
  t.longs(254, {0});
  t.longs(256, {s.width});
  t.longs(257, {s.height});
  if (samples == 1)
    t.shorts(258, {16});
  else
    t.shorts(258, {16, 16, 16});
  t.shorts(259, {1});
  t.shorts(262, {static_cast<uint16_t>(s.mosaic ? 32803 : 34892)});
  t.text(271, "Picarello");
  t.text(272, "Test Camera");
  t.longs(273, {0});
  t.shorts(274, {s.orientation});
  t.shorts(277, {samples});
  t.longs(278, {s.height});
  t.longs(279, {static_cast<uint32_t>(strip.size())});
  t.shorts(284, {1});
  if (s.mosaic) {
    t.shorts(33421, {2, 2});
    t.bytes(33422, {0, 1, 1, 2});
  }
  t.bytes(50706, {1, 4, 0, 0});
  t.text(50708, "Picarello Test Camera");
  t.longs(50717, {65535});
  // XYZ to the camera's colours: the camera sees linear sRGB.
  t.fractions(50721, TiffBuilder::SRational,
              {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570});
  t.fractions(50728, TiffBuilder::Rational, {s.neutral[0], s.neutral[1], s.neutral[2]});
  t.shorts(50778, {21});  // D65
  return t.build(strip);
}

Rgb at(const Decoded& d, uint32_t x, uint32_t y) { return d.pixels[std::size_t{y} * d.picture.width + x]; }

bool reddish(Rgb p) { return p.r > p.g + 60 && p.r > p.b + 60; }
bool bluish(Rgb p) { return p.b > p.r + 60 && p.b > p.g + 60; }

struct Turn {
  uint16_t orientation;
  uint32_t width, height;
  // where the red half of the stored picture ends up
  enum { Left, Right, Top, Bottom } red;
};

TEST(Raw, ALinearDngIsTurnedUprightOnce) {
  const Turn turns[] = {{1, 32, 24, Turn::Left}, {3, 32, 24, Turn::Right},
                        {6, 24, 32, Turn::Top},  {8, 24, 32, Turn::Bottom}};
  for (const Turn& t : turns) {
    DngSpec spec;
    spec.orientation = t.orientation;
    const Decoded d = decode(make_dng(spec));
    ASSERT_TRUE(d.ok) << t.orientation << ": " << d.reason;
    ASSERT_EQ(d.picture.width, t.width) << t.orientation;
    ASSERT_EQ(d.picture.height, t.height) << t.orientation;
    const uint32_t w = t.width, h = t.height;
    const bool across = t.red == Turn::Left || t.red == Turn::Right;
    // Samples away from the border between the halves.
    const Rgb first = across ? at(d, 1, h / 2) : at(d, w / 2, 1);
    const Rgb second = across ? at(d, w - 2, h / 2) : at(d, w / 2, h - 2);
    const bool red_first = t.red == Turn::Left || t.red == Turn::Top;
    EXPECT_TRUE(reddish(red_first ? first : second)) << t.orientation << ": " << describe({first, second});
    EXPECT_TRUE(bluish(red_first ? second : first)) << t.orientation << ": " << describe({first, second});
  }
}

TEST(Raw, AMosaicDngIsBalancedByTheCameraWhiteBalance) {
  // Photosites at a quarter and a half of the green level, where the camera recorded its
  // neutral: the picture is grey. Balanced any other way it would be strongly tinted.
  DngSpec spec;
  spec.mosaic = true;
  spec.red = 8000, spec.green = 16000, spec.blue = 32000;
  spec.neutral[0] = 0.25, spec.neutral[1] = 0.5, spec.neutral[2] = 1.0;
  const Decoded d = decode(make_dng(spec));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.picture.width, 32u);
  EXPECT_EQ(d.picture.height, 24u);
  const Rgb centre = at(d, 16, 12);
  EXPECT_GT(centre.g, 40) << describe({centre});
  EXPECT_LE(std::abs(centre.r - centre.g), 6) << describe({centre});
  EXPECT_LE(std::abs(centre.b - centre.g), 6) << describe({centre});
}

TEST(Raw, APlainTiffWithAMakersNameGoesToTheTiffReader) {
  // An 8-bit RGB TIFF of the 7 x 5 picture, as a scanner would write it, naming its maker.
  std::vector<uint8_t> strip;
  for (const Rgb& p : picture_7x5()) strip.insert(strip.end(), {p.r, p.g, p.b});
  TiffBuilder t;
  t.longs(256, {kW});
  t.longs(257, {kH});
  t.shorts(258, {8, 8, 8});
  t.shorts(259, {1});
  t.shorts(262, {2});
  t.text(271, "Canon");
  t.text(272, "Canon EOS 5D");
  t.longs(273, {0});
  t.shorts(277, {3});
  t.longs(278, {kH});
  t.longs(279, {static_cast<uint32_t>(strip.size())});
  t.shorts(284, {1});
  const Decoded d = decode(t.build(strip));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(d.pixels, picture_7x5()) << describe(d.pixels);
}

TEST(Raw, AHeaderlessRawFileIsKnownByItsSize) {
  // Older Kodak cameras wrote bare sensor data; LibRaw knows a DC20's file by its 62464
  // bytes. Nothing else claims such a file; one byte more and it is no picture at all.
  std::vector<uint8_t> file(62464);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>((i * 7 + 13) % 251);
  const Decoded d = decode(file);
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_GT(d.picture.width, 0u);
  file.push_back(0);
  const Decoded other = decode(file);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.reason.rfind("not a picture file", 0), 0u) << other.reason;
}

TEST(Raw, BrokenAndOversizedFilesAreRefusedQuietly) {
  // The sides patched after building, so the file need not hold 40000 x 40000 samples.
  std::vector<uint8_t> huge = make_dng({});
  for (std::size_t i = 10; i + 12 <= huge.size() && i < 10 + 12 * std::size_t{huge[8]}; i += 12) {
    const uint32_t tag = huge[i] | uint32_t{huge[i + 1]} << 8;
    if (tag == 256 || tag == 257) huge[i + 8] = 0x40, huge[i + 9] = 0x9C;  // 40000
  }
  const std::vector<uint8_t> dng = make_dng({});
  const Refusal cases[] = {
      {"DNG without the last rows of its strip", cut(dng, dng.size() - 200), kDefaultDecodeLimit, "damaged data: "},
      {"DNG cut inside its tags", cut(dng, 100), kDefaultDecodeLimit, ""},
      {"DNG without only its last byte", cut(dng, dng.size() - 1), kDefaultDecodeLimit,
       "damaged data: the camera raw file ends early"},
      {"40000 x 40000 DNG", huge, kDefaultDecodeLimit, "too large: "},
      {"32 x 24 past a limit of 100 bytes", dng, 100, "too large: "},
      {"RAF signature and nothing else", {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 'C', 'C', 'D', '-', 'R', 'A', 'W'}, kDefaultDecodeLimit, ""},
  };
  expect_refused_quietly(cases);
}

// LibRaw decodes in a child process, which a stop request ends.
TEST(Raw, AStopRequestEndsTheDecode) { expect_a_stop_ends_it(make_dng({})); }

}  // namespace
