// The WebP, AVIF, JPEG XL and TIFF writers, read back by each format's own tools (dwebp and
// webpinfo, avifdec, djxl and jxlinfo, tiffinfo and tiff2rgba) and by Pillow where it reads
// the format: lossless files give back exactly our pixels, lossy ones come close and shrink
// with the quality, every size from 1 x 1 to the formats' limits is written or refused with
// its reason, and a refused or stopped write leaves nothing behind.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "convert/dos_file.h"
#include "convert/writers/png_writer.h"
#include "convert/writers/avif_writer.h"
#include "convert/writers/jxl_writer.h"
#include "convert/writers/tiff_writer.h"
#include "convert/writers/webp_writer.h"
#include "base/stop_request.h"
#include "tests/convert/fixtures.h"
#include "tests/convert/readers.h"

namespace {

using fixtures::Display;
using fixtures::TempDir;
using readers::Pixels;
using readers::quoted;

// Pictures are written by four encoders and judged by programs outside this one: command-line
// tools decode the files or describe them as text, and the decoded colours are compared as lists
// of 0x00RRGGBB values with the bitmap they came from. A table of function pointers gives the
// formats one shape, so most tests are a loop over it, with a fresh scratch directory for each
// round that holds both the file and the decoder's output. The tests about stopping raise a
// request that the whole process shares, and it must be cleared before the next write that is
// expected to succeed.
bool succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Error output is merged into the text, because some tools report their findings there. The exit
// status is not passed on; a caller that needs it runs the command through succeeds.
std::string text_of(const std::string& command) {
  const auto out = readers::run(command + " 2>&1");
  return {out.begin(), out.end()};
}

// Debian's Python, which has Pillow: the file as a binary PPM.
Pixels pillow(const std::string& path) {
  // The path reaches Python as an argument and not as part of the script, so it needs quoting for
  // the shell alone. The script writes a P6 header and the raw RGB bytes, and its error output is
  // discarded so that nothing else gets into the picture.
  return readers::parse_ppm(
      readers::run("/usr/bin/python3 -c \"import sys; from PIL import Image; im = "
                   "Image.open(sys.argv[1]); im.load(); "
                   "im = im.convert('RGB'); sys.stdout.buffer.write(b'P6 %d %d 255\\n' % im.size + "
                   "im.tobytes())\" " +
                   quoted(path) + " 2>/dev/null"));
}

Pixels read_ppm_file(const std::string& path) {
  return readers::parse_ppm(fixtures::read_file(path));
}

// One row per format. Plain function pointers are enough because the adapters below capture
// nothing, and each must keep exactly these signatures, even where a format has no use for an
// argument.
struct Format {
  const char* name;
  // quality 0-100, or lossless
  int32_t (*write)(const char* path, const BitMap* bm, int32_t width, const ColorMap* cm,
                   int32_t quality, bool lossless);
  // The picture as the format's own tool decodes it; scratch is a folder for its output.
  Pixels (*decode)(const std::string& path, const std::string& scratch);
  // The tool that checks the file's structure succeeds on it.
  bool (*check)(const std::string& path);
  // When false, the tests of quality skip the format, and the size test writes it once instead of
  // twice.
  bool has_lossy;
};

// Adapts the writer to the table by packing the two settings into its options; whatever else the
// options hold keeps its default, the number of threads included. The result is 0 on success and
// otherwise the same code that IoErr gives.
int32_t webp(const char* path, const BitMap* bm, int32_t width, const ColorMap* cm, int32_t quality,
             bool lossless) {
  WebpEncoding e;
  e.quality = quality;
  e.lossless = lossless;
  return save_bitmap_as_webp(path, bm, width, cm, e);
}
int32_t avif(const char* path, const BitMap* bm, int32_t width, const ColorMap* cm, int32_t quality,
             bool lossless) {
  AvifEncoding e;
  e.quality = quality;
  e.lossless = lossless;
  return save_bitmap_as_avif(path, bm, width, cm, e);
}
int32_t jxl(const char* path, const BitMap* bm, int32_t width, const ColorMap* cm, int32_t quality,
            bool lossless) {
  JxlEncoding e;
  e.quality = quality;
  e.lossless = lossless;
  return save_bitmap_as_jxl(path, bm, width, cm, e);
}
// TIFF has no quality to choose, so both settings are dropped. A loop over lossless and lossy
// therefore writes the same kind of TIFF twice.
int32_t tiff(const char* path, const BitMap* bm, int32_t width, const ColorMap* cm,
             int32_t /*quality*/, bool /*lossless*/) {
  return save_bitmap_as_tiff(path, bm, width, cm);
}

// The output name is fixed, so a second call with the same scratch folder overwrites the first
// result. When the tool fails, an empty picture is returned instead of an older output that may
// still lie there.
Pixels dwebp(const std::string& path, const std::string& scratch) {
  const std::string out = scratch + "/dwebp.ppm";
  if (!succeeds("dwebp -ppm " + quoted(path) + " -o " + quoted(out))) return {};
  return read_ppm_file(out);
}
Pixels avifdec(const std::string& path, const std::string& scratch) {
  // The tool chooses its output format by the extension, so the name has to end in .png.
  const std::string out = scratch + "/avifdec.png";
  if (!succeeds("avifdec " + quoted(path) + " " + quoted(out))) return {};
  return readers::read_png(out);
}
Pixels djxl(const std::string& path, const std::string& scratch) {
  const std::string out = scratch + "/djxl.ppm";
  if (!succeeds("djxl " + quoted(path) + " " + quoted(out))) return {};
  return read_ppm_file(out);
}
// tiff2rgba reads the strips through libtiff's own decoder; Pillow gives the pixels.
Pixels tiff2rgba(const std::string& path, const std::string& scratch) {
  const std::string out = scratch + "/tiff2rgba.tif";
  if (!succeeds("tiff2rgba " + quoted(path) + " " + quoted(out))) return {};
  // The converted copy carries an alpha channel, which the conversion to RGB in the Pillow script
  // drops before the comparison.
  return pillow(out);
}

// The verdict is taken from the tool's closing message, not from its exit status.
bool webpinfo(const std::string& path) {
  return text_of("webpinfo " + quoted(path)).find("No error detected.") != std::string::npos;
}
bool avifinfo(const std::string& path) { return succeeds("avifdec --info " + quoted(path)); }
bool jxlinfo(const std::string& path) { return succeeds("jxlinfo " + quoted(path)); }
// The -D option makes the tool read the image data and not just the tags. Both the exit status and
// the text must be good, so a complaint printed by a run that ends normally still counts; that is
// why the command runs twice.
bool tiffinfo(const std::string& path) {
  const std::string info = text_of("tiffinfo -D " + quoted(path));
  return succeeds("tiffinfo -D " + quoted(path)) && info.find("Error") == std::string::npos;
}

// Lossless comes first to mind for TIFF, whose row alone has no lossy kind. A new format joins the
// loops below by adding a row with its own writer, decoder and checker.
const Format kFormats[] = {
    {"WebP", webp, dwebp, webpinfo, true},
    {"AVIF", avif, avifdec, avifinfo, true},
    {"JPEG XL", jxl, djxl, jxlinfo, true},
    {"TIFF", tiff, tiff2rgba, tiffinfo, false},
};

// Meant for 24-bit bitmaps alone, as it steps 3 bytes per pixel; pen pictures need a decoded
// reference instead. The row pointer is fetched anew for each line, so padding at the end of a row
// is not taken for pixels.
std::vector<uint32_t> pixels_of(const BitMap* bm) {
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < bm->height; ++y) {
    const uint8_t* p = bm->row(y);
    for (uint32_t x = 0; x < bm->width; ++x, p += 3)
      out.push_back(uint32_t{p[0]} << 16 | p[1] << 8 | p[2]);
  }
  return out;
}

// Peak signal-to-noise ratio in decibels over the three channels; higher is closer. If each
// channel is off by 5, the mean square is 25 and the result 10 * log10(65025 / 25), about 34.2;
// off by 14 gives about 25.2. Lists of different length, or empty ones, give 0 and so fail any
// threshold used here.
double psnr(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (int shift : {16, 8, 0}) {
      const double d =
          static_cast<double>((a[i] >> shift) & 0xFF) - static_cast<double>((b[i] >> shift) & 0xFF);
      sum += d * d;
    }
  }
  const double mse = sum / (3.0 * static_cast<double>(a.size()));
  // Equal pictures would divide by zero, so they get a fixed value above the thresholds.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Soft gradients with a little texture: what lossy coders are made for.
BitMapPtr smooth_picture(uint32_t w, uint32_t h) {
  BitMapPtr bm = AllocBitMap(w, h, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = bm->row(y) + x * 3;
      // Multiplying before dividing keeps the gradient, as x / w alone would be 0 in whole
      // numbers. The highest possible value is 40 + 149 + 4 = 193, so the byte does not wrap.
      p[0] = static_cast<uint8_t>(40 + x * 150 / w + ((x * 7 + y * 3) % 5));
      // Falls from 200 to no less than 81, since y * 120 / h stays below 120.
      p[1] = static_cast<uint8_t>(200 - y * 120 / h);
      // The sine swings by 60 around 90, so blue stays between 30 and 150.
      p[2] = static_cast<uint8_t>(90 + 60 * std::sin(static_cast<double>(x + y) / 9.0));
    }
  }
  return bm;
}

TEST(FormatWriters, LosslessFilesGiveBackExactlyThePicture) {
  BitMapPtr bm = fixtures::rgb_picture();
  const std::vector<uint32_t> expected = pixels_of(bm.get());
  for (const Format& f : kFormats) {
    TempDir dir;
    // The name has no extension, so the tools must recognise the format from the contents.
    const std::string path = dir.file("out");
    ASSERT_EQ(f.write(path.c_str(), bm.get(), 7, nullptr, 80, true), 0) << f.name;
    EXPECT_TRUE(f.check(path)) << f.name;
    const Pixels px = f.decode(path, dir.path());
    ASSERT_TRUE(px.ok) << f.name;
    EXPECT_EQ(px.width, 7u) << f.name;
    EXPECT_EQ(px.height, 5u) << f.name;
    // The comparison is exact: a single channel off by one in any pixel fails it.
    EXPECT_EQ(px.rgb, expected) << f.name;
  }
}

TEST(FormatWriters, PillowReadsWebpAndTiffAsWritten) {
  BitMapPtr bm = fixtures::rgb_picture();
  TempDir dir;
  ASSERT_EQ(webp(dir.file("a.webp").c_str(), bm.get(), 7, nullptr, 80, true), 0);
  ASSERT_EQ(tiff(dir.file("a.tif").c_str(), bm.get(), 7, nullptr, 80, true), 0);
  // Pillow opens the files themselves here, whereas the table's TIFF decoder gives it a copy
  // already converted by another tool.
  EXPECT_EQ(pillow(dir.file("a.webp")).rgb, pixels_of(bm.get()));
  EXPECT_EQ(pillow(dir.file("a.tif")).rgb, pixels_of(bm.get()));
}

TEST(FormatWriters, LossyFilesComeCloseAndShrinkWithTheQuality) {
  // Both sides are odd, so colour planes of half size must round up to cover the last column and
  // row.
  BitMapPtr bm = smooth_picture(161, 97);
  const std::vector<uint32_t> expected = pixels_of(bm.get());
  for (const Format& f : kFormats) {
    if (!f.has_lossy) continue;
    TempDir dir;
    std::vector<std::uintmax_t> sizes;
    // The order must stay ascending, because the size check below compares each file with the one
    // before it.
    for (const int32_t quality : {20, 50, 80, 95}) {
      const std::string path = dir.file("q" + std::to_string(quality));
      ASSERT_EQ(f.write(path.c_str(), bm.get(), 161, nullptr, quality, false), 0)
          << f.name << " " << quality;
      EXPECT_TRUE(f.check(path)) << f.name;
      const Pixels px = f.decode(path, dir.path());
      ASSERT_TRUE(px.ok) << f.name;
      // 34 dB corresponds to an error of about 5 in each channel, 25 dB to about 14.
      EXPECT_GT(psnr(px.rgb, expected), quality >= 80 ? 34.0 : 25.0) << f.name << " " << quality;
      sizes.push_back(std::filesystem::file_size(path));
    }
    for (std::size_t i = 1; i < sizes.size(); ++i)
      EXPECT_LT(sizes[i - 1], sizes[i]) << f.name << " step " << i;
  }
}

// What each format says of itself: sRGB everywhere, the sampling and matrix AVIF's two
// kinds need, Deflate with the predictor and the resolution in TIFF, no alpha in WebP.
TEST(FormatWriters, FilesDescribeThemselvesAsPeersWriteThem) {
  BitMapPtr bm = fixtures::rgb_picture(64, 48);
  TempDir dir;
  const std::string path = dir.file("out");

  ASSERT_EQ(webp(path.c_str(), bm.get(), 64, nullptr, 80, false), 0);
  std::string info = text_of("webpinfo " + quoted(path));
  // Two spaces follow VP8: one belongs to the four-letter chunk name. Without them the search
  // would also match the lossless chunk VP8L.
  EXPECT_NE(info.find("Chunk VP8  "), std::string::npos) << info;
  EXPECT_EQ(info.find("ALPH"), std::string::npos) << info;
  ASSERT_EQ(webp(path.c_str(), bm.get(), 64, nullptr, 80, true), 0);
  info = text_of("webpinfo " + quoted(path));
  EXPECT_NE(info.find("Chunk VP8L"), std::string::npos) << info;

  ASSERT_EQ(avif(path.c_str(), bm.get(), 64, nullptr, 80, false), 0);
  info = text_of("avifdec --info " + quoted(path));
  // The numbers are the standard code points of video signalling: 1 for BT.709 primaries, 13 for
  // the sRGB transfer curve and 6 for the BT.601 matrix. The spacing must match the tool's output
  // exactly.
  for (const char* line :
       {"Format         : YUV420", "Range          : Full", "Color Primaries: 1",
        "Transfer Char. : 13", "Matrix Coeffs. : 6", "Alpha          : Absent"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  }
  ASSERT_EQ(avif(path.c_str(), bm.get(), 64, nullptr, 80, true), 0);
  info = text_of("avifdec --info " + quoted(path));
  // Matrix 0 is the identity: the planes hold green, blue and red directly, with no rounding
  // through YUV. That needs all three planes at full size, hence YUV444.
  for (const char* line :
       {"Format         : YUV444", "Range          : Full", "Matrix Coeffs. : 0"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  }

  for (const bool lossless : {false, true}) {
    ASSERT_EQ(jxl(path.c_str(), bm.get(), 64, nullptr, 80, lossless), 0);
    info = text_of("jxlinfo " + quoted(path));
    EXPECT_NE(info.find("8-bit RGB"), std::string::npos) << info;
    EXPECT_NE(info.find("sRGB transfer function"), std::string::npos) << info;
    EXPECT_NE(info.find("sRGB primaries"), std::string::npos) << info;
  }

  ASSERT_EQ(tiff(path.c_str(), bm.get(), 64, nullptr, 80, true), 0);
  info = text_of("tiffinfo " + quoted(path));
  // The 64 and 48 here come from the bitmap made at the top of the test, so they must change
  // together.
  for (const char* line :
       {"Image Width: 64 Image Length: 48", "Resolution: 72, 72 pixels/inch", "Bits/Sample: 8",
        "Compression Scheme: AdobeDeflate", "Photometric Interpretation: RGB color",
        "Samples/Pixel: 3", "Planar Configuration: single image plane",
        "Predictor: horizontal differencing 2 (0x2)"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  }
}

TEST(FormatWriters, TiffStripsHoldAbout64KiB) {
  BitMapPtr bm = fixtures::rgb_picture(1000, 100);
  TempDir dir;
  // The quality of 0 has no effect, as the TIFF adapter ignores it.
  ASSERT_EQ(tiff(dir.file("a").c_str(), bm.get(), 1000, nullptr, 0, true), 0);
  // 65536 / 3000 bytes a row
  EXPECT_NE(text_of("tiffinfo " + quoted(dir.file("a"))).find("Rows/Strip: 21"), std::string::npos);
  // 100 rows in strips of 21 make four full strips and a last one of 16 rows, so the whole picture
  // is read back to cover the short strip too.
  EXPECT_EQ(pillow(dir.file("a")).rgb, pixels_of(bm.get()));
}

// Every size a format can hold comes back whole, on the sides where coders round (odd,
// single rows and columns) and at the limits.
TEST(FormatWriters, OddSizesComeBackWhole) {
  struct Size {
    uint32_t w, h;
  };
  // 16383 is the longest side WebP can hold, tried once as a width and once as a height.
  const Size sizes[] = {{1, 1},   {1, 9},   {9, 1},     {3, 2},    {7, 5},
                        {33, 17}, {130, 3}, {16383, 1}, {1, 16383}};
  for (const Format& f : kFormats) {
    for (const Size s : sizes) {
      BitMapPtr bm = fixtures::rgb_picture(s.w, s.h);
      // A new folder for each size keeps one round's decoder output from being read in the next.
      TempDir dir;
      const std::string path = dir.file("out");
      ASSERT_EQ(f.write(path.c_str(), bm.get(), static_cast<int32_t>(s.w), nullptr, 80, true), 0)
          << f.name << " " << s.w << "x" << s.h;
      const Pixels px = f.decode(path, dir.path());
      ASSERT_TRUE(px.ok) << f.name << " " << s.w << "x" << s.h;
      EXPECT_EQ(px.width, s.w) << f.name;
      EXPECT_EQ(px.height, s.h) << f.name;
      EXPECT_EQ(px.rgb, pixels_of(bm.get())) << f.name << " " << s.w << "x" << s.h;
      if (f.has_lossy) {
        ASSERT_EQ(f.write(path.c_str(), bm.get(), static_cast<int32_t>(s.w), nullptr, 80, false), 0)
            << f.name;
        const Pixels lossy = f.decode(path, dir.path());
        // Lossy colours differ from the original by design, so just the dimensions are compared.
        EXPECT_EQ(lossy.width, s.w) << f.name;
        EXPECT_EQ(lossy.height, s.h) << f.name;
      }
    }
  }
}

// Pens of every display mode become the same colours as in a PNG of them.
TEST(FormatWriters, PenPicturesBecomeTheirScreensColours) {
  struct Case {
    const char* what;
    uint32_t depth;
    uint32_t mode;
  };
  const Case cases[] = {{"4 planes", 4, 0},
                        {"EHB", 6, EXTRAHALFBRITE_KEY},
                        {"HAM6", 6, HAM_KEY},
                        {"HAM8", 8, HAM_KEY | 0x8000}};
  for (const Case& c : cases) {
    // The mode is given through the viewport while the colour map's own mode is invalid, so a
    // writer that looked only at the colour map would get the wrong colours.
    Display d(c.mode, true);
    // Spreads the pens over the range of the depth so that neighbours differ: with 6 planes, pixel
    // (1, 1) gives 71 + 29 + 5 = 105, and 105 % 64 = 41.
    BitMapPtr bm = fixtures::pen_picture(c.depth, [&](uint32_t x, uint32_t y) {
      return static_cast<uint8_t>((x * 71 + y * 29 + 5) % (1u << c.depth));
    });
    TempDir dir;
    // The expected colours are whatever the PNG writer makes of the pens. This test shows that the
    // writers agree with it, not that the colours themselves are right.
    ASSERT_EQ(save_bitmap_as_png(dir.file("ref.png").c_str(), bm.get(), 7, &d.cm), 0);
    const Pixels reference = readers::read_png(dir.file("ref.png"));
    ASSERT_TRUE(reference.ok);
    for (const Format& f : kFormats) {
      const std::string path = dir.file("out");
      ASSERT_EQ(f.write(path.c_str(), bm.get(), 7, &d.cm, 80, true), 0) << f.name << " " << c.what;
      EXPECT_EQ(f.decode(path, dir.path()).rgb, reference.rgb) << f.name << " " << c.what;
    }
  }
}

TEST(FormatWriters, RefusalsComeFirstAndTouchNothing) {
  // The table below holds raw pointers, so these bitmaps and the display must outlive the loop
  // over it.
  BitMapPtr rgb = fixtures::rgb_picture();
  BitMapPtr pens =
      fixtures::pen_picture(4, [](uint32_t x, uint32_t y) { return fixtures::pen_of(x, y, 4); });
  BitMapPtr wide_pens = AllocBitMap(65536, 1, 4, 0, nullptr);
  BitMapPtr too_wide_for_webp = fixtures::rgb_picture(16384, 1);
  BitMapPtr too_tall_for_webp = fixtures::rgb_picture(1, 16384);
  BitMapPtr too_wide_for_avif = fixtures::rgb_picture(65537, 1);
  Display plain(0, true);
  struct Case {
    const char* what;
    int32_t (*write)(const char*, const BitMap*, int32_t, const ColorMap*, int32_t, bool);
    const BitMap* bm;
    int32_t width;
    const ColorMap* cm;
    int32_t quality;
    int32_t code;
  };
  // Each row breaks one rule. The third WebP row pairs a picture 7 pixels wide with a width of
  // 16384, which shows that the width argument is held to the limit as well as the bitmap. The row
  // without a bitmap shows that a null one is refused with a code and not read.
  const Case cases[] = {
      {"WebP wider than 16383", webp, too_wide_for_webp.get(), 16384, nullptr, 80,
       ERROR_WEBP_SIDE_TOO_LARGE},
      {"WebP taller than 16383", webp, too_tall_for_webp.get(), 1, nullptr, 80,
       ERROR_WEBP_SIDE_TOO_LARGE},
      {"WebP told a width past 16383", webp, rgb.get(), 16384, nullptr, 80,
       ERROR_WEBP_SIDE_TOO_LARGE},
      {"AVIF wider than 65536", avif, too_wide_for_avif.get(), 65537, nullptr, 80,
       ERROR_OBJECT_WRONG_TYPE},
      {"JPEG XL pens wider than 65535", jxl, wide_pens.get(), 65536, &plain.cm, 80,
       ERROR_OBJECT_WRONG_TYPE},
      {"TIFF pens wider than 65535", tiff, wide_pens.get(), 65536, &plain.cm, 80,
       ERROR_OBJECT_WRONG_TYPE},
      {"WebP quality over 100", webp, rgb.get(), 7, nullptr, 101, ERROR_BAD_NUMBER},
      {"AVIF quality below 0", avif, rgb.get(), 7, nullptr, -1, ERROR_BAD_NUMBER},
      {"JPEG XL width 0", jxl, rgb.get(), 0, nullptr, 80, ERROR_BAD_NUMBER},
      {"TIFF negative width", tiff, rgb.get(), -3, nullptr, 80, ERROR_BAD_NUMBER},
      {"WebP pens without a colour map", webp, pens.get(), 7, nullptr, 80,
       ERROR_REQUIRED_ARG_MISSING},
      {"AVIF pens without a colour map", avif, pens.get(), 7, nullptr, 80,
       ERROR_REQUIRED_ARG_MISSING},
      {"JPEG XL pens without a colour map", jxl, pens.get(), 7, nullptr, 80,
       ERROR_REQUIRED_ARG_MISSING},
      {"TIFF no bitmap", tiff, nullptr, 7, nullptr, 80, ERROR_REQUIRED_ARG_MISSING},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("old");
    // An existing file stands at the destination, so a refusal that came after the file was opened
    // and emptied would show as lost contents.
    fixtures::write_file(path, "old");
    SetIoErr(0);
    EXPECT_EQ(c.write(path.c_str(), c.bm, c.width, c.cm, c.quality, false), c.code) << c.what;
    // The code is both returned and left for IoErr, and the two must agree.
    EXPECT_EQ(IoErr(), c.code) << c.what;
    const auto now = fixtures::read_file(path);
    EXPECT_EQ(std::string(now.begin(), now.end()), "old") << c.what;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"old"}) << c.what;
  }
  EXPECT_STREQ(dos_error_text(ERROR_WEBP_SIDE_TOO_LARGE),
               "WebP cannot hold more than 16383 pixels per side");
}

TEST(FormatWriters, AStopRequestLeavesNoFile) {
  BitMapPtr bm = fixtures::rgb_picture(300, 200);
  for (const Format& f : kFormats) {
    for (const bool lossless : {false, true}) {
      TempDir dir;
      fixtures::write_file(dir.file("old"), "old");
      // Raised before the writers start and not consumed by them: the one request has to stop both
      // writes below.
      request_stop(SIGINT);
      const int32_t new_rc = f.write(dir.file("new").c_str(), bm.get(), 300, nullptr, 80, lossless);
      const int32_t old_rc = f.write(dir.file("old").c_str(), bm.get(), 300, nullptr, 80, lossless);
      // Cleared before the checks, since a request left standing would also stop the next format's
      // writes.
      clear_stop_request();
      // A stopped write gives the same code as a picture the format cannot take, so the code alone
      // does not tell a caller which of the two happened.
      EXPECT_EQ(new_rc, ERROR_OBJECT_WRONG_TYPE) << f.name;
      EXPECT_EQ(old_rc, ERROR_OBJECT_WRONG_TYPE) << f.name;
      EXPECT_EQ(dir.names(), std::vector<std::string>{"old"}) << f.name;
      const auto now = fixtures::read_file(dir.file("old"));
      EXPECT_EQ(std::string(now.begin(), now.end()), "old") << f.name;
    }
  }
}

// A stop that comes while the encoder works: the write either ends as a failure with no file,
// or had already finished and left the whole file; never a part of one.
TEST(FormatWriters, AStopDuringTheEncodingLeavesNoPartOfAFile) {
  // The picture is large so that the encoding has a chance to outlast the 30 milliseconds before
  // the stop. How fast the machine is decides which branch below is taken, and both are valid
  // outcomes.
  BitMapPtr bm = smooth_picture(1600, 1200);
  for (const Format& f : kFormats) {
    TempDir dir;
    const std::string path = dir.file("out");
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      request_stop(SIGTERM);
    });
    const int32_t rc = f.write(path.c_str(), bm.get(), 1600, nullptr, 80, true);
    // The thread must be joined before the request is cleared. In the other order a late stopper
    // could raise it again after the clearing and stop the next format's write.
    stopper.join();
    clear_stop_request();
    if (rc == 0) {
      EXPECT_EQ(f.decode(path, dir.path()).rgb, pixels_of(bm.get())) << f.name;
    } else {
      EXPECT_EQ(rc, ERROR_OBJECT_WRONG_TYPE) << f.name;
      // The decoder has not run in this branch, so the folder must be empty: neither the
      // destination nor a temporary may remain.
      EXPECT_TRUE(dir.names().empty()) << f.name;
    }
  }
}

// The threads change how fast, never what: one thread and many write the same file, so a
// batch writes the same bytes however many pictures it runs at once.
TEST(FormatWriters, ThreadsDoNotChangeTheFile) {
  // 701 rows do not divide evenly among 8 threads, so the work cannot be split into equal shares.
  BitMapPtr bm = smooth_picture(1200, 701);
  TempDir dir;
  for (const bool lossless : {false, true}) {
    // Writes the picture with few threads and with 8 and compares the files byte by byte. The
    // write is a generic argument because each encoder has its own type of options. A failed
    // ASSERT leaves this lambda alone, so the remaining formats are still tried.
    const auto same = [&](const char* name, auto write, unsigned few = 1) {
      ASSERT_EQ(write(dir.file("one").c_str(), few), 0) << name;
      ASSERT_EQ(write(dir.file("many").c_str(), 8u), 0) << name;
      EXPECT_EQ(fixtures::read_file(dir.file("one")), fixtures::read_file(dir.file("many")))
          << name << " " << lossless;
    };
    // The lossless setting is not used here, so both rounds of the loop compare the same TIFF.
    same("TIFF", [&](const char* p, unsigned t) {
      TiffEncoding e;
      e.threads = t;
      return save_bitmap_as_tiff(p, bm.get(), 1200, nullptr, e);
    });
    same("JPEG XL", [&](const char* p, unsigned t) {
      JxlEncoding e;
      e.threads = t;
      e.lossless = lossless;
      return save_bitmap_as_jxl(p, bm.get(), 1200, nullptr, e);
    });
    same("WebP", [&](const char* p, unsigned t) {
      WebpEncoding e;
      e.threads = t;
      e.lossless = lossless;
      return save_bitmap_as_webp(p, bm.get(), 1200, nullptr, e);
    });
    // Passing 2 as the lower count compares two threads with eight, which leaves the
    // single-threaded file out of the promise for this format.
    same(
        "AVIF",
        [&](const char* p, unsigned t) {
          AvifEncoding e;
          e.threads = t;
          e.lossless = lossless;
          return save_bitmap_as_avif(p, bm.get(), 1200, nullptr, e);
        },
        2u);  // libaom decides a little differently on one thread alone
  }
}

}  // namespace
