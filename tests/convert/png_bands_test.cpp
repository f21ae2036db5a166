// The PNG writer's image data made in bands on several threads: libpng's filtered bytes but
// for each band's first row (None or Sub, libpng's choice of the two), a band index that
// says where the bands start, a file every reader decodes to the same pixels, a stream hardly
// larger, and small pictures left to libpng alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include "base/threads.h"
#include "convert/dos_file.h"
#include "convert/writers/png_idat.h"
#include "convert/writers/png_writer.h"
#include "picture/formats/png_unfilter.h"
#include "tests/convert/fixtures.h"
#include "tests/convert/readers.h"

namespace {

using fixtures::Display;
using fixtures::TempDir;

enum class Look { Photo, Flat, Noise, Stripes, Tiles, PhotoWithTiles };

// Deterministic pixels: smooth shading with grain like a photo, a flat graphic with a few
// hard edges, pure noise, vertical stripes (rows that tie between filters), a tile of noise
// repeated (what only matches far back compress), or a photo with such tiles in rows 150 to
// 269 only, between the rows a 1000-row picture's sample stripes look at.
BitMapPtr picture(uint32_t w, uint32_t h, Look look, uint32_t depth = 24) {
  BitMapPtr bm = depth == 24 ? AllocBitMap(w, h, 24, BMF_RGB24_DISPLAYABLE, nullptr)
                             : AllocBitMap(w, h, 32, BMF_ARGB32, nullptr);
  uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 24;
  };
  const uint32_t bpp = depth == 24 ? 3 : 4;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t c[3];
      for (uint32_t k = 0; k < 3; ++k) {
        switch (look) {
          case Look::Photo:
            c[k] = static_cast<uint32_t>(128 + 90 * std::sin(x * 0.013 * (k + 1) + y * 0.007) *
                                                   std::cos(y * 0.011 - x * 0.002 * k)) +
                   noise() % 9;
            break;
          case Look::Flat:
            c[k] = ((x / 97 + y / 61) % 3 == k) ? 200 : 40 + 20 * k;
            break;
          case Look::Noise:
            c[k] = noise();
            break;
          case Look::Stripes:
            c[k] = (x % 4) * 60 + k;
            break;
          case Look::Tiles:
          case Look::PhotoWithTiles:
            if (look == Look::Tiles || (y >= 150 && y < 270)) {
              c[k] = ((x % 40) * 2654435761u ^ (y % 40) * 40503u ^ k * 97u) * 2246822519u >> 24;
            } else {
              c[k] = static_cast<uint32_t>(128 + 90 * std::sin(x * 0.013 * (k + 1) + y * 0.007) *
                                                     std::cos(y * 0.011 - x * 0.002 * k)) +
                     noise() % 9;
            }
            break;
        }
        c[k] = std::min(c[k], 255u);
      }
      uint8_t* p = bm->row(y) + std::size_t{x} * bpp;
      if (bpp == 4) *p++ = 0;
      p[0] = static_cast<uint8_t>(c[0]);
      p[1] = static_cast<uint8_t>(c[1]);
      p[2] = static_cast<uint8_t>(c[2]);
    }
  }
  return bm;
}

BitMapPtr pen_picture(uint32_t w, uint32_t h, uint32_t depth) {
  BitMapPtr bm = AllocBitMap(w, h, depth, 0, nullptr);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) bm->row(y)[x] = fixtures::pen_of(x, y, depth);
  return bm;
}

PngEncoding libpng_alone() {
  PngEncoding e;
  e.threads = 1;
  return e;
}

PngEncoding in_bands(uint32_t band_rows, unsigned threads = 4) {
  PngEncoding e;
  e.threads = threads;
  e.band_rows = band_rows;
  e.parallel_from = 0;
  return e;
}

std::vector<uint8_t> idat_stream(const std::string& path) {
  std::vector<uint8_t> out;
  for (const auto& c : readers::png_chunks(fixtures::read_file(path)))
    if (c.type == "IDAT") out.insert(out.end(), c.data.begin(), c.data.end());
  return out;
}

// The filtered rows a zlib stream holds; empty if it is not one complete, valid stream.
std::vector<uint8_t> inflated(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  uint8_t buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_in != 0) out.clear();
  return out;
}

// The first rows of the bands, from the band index; empty without one.
std::vector<uint32_t> band_starts(const std::string& path) {
  std::vector<uint32_t> rows;
  for (const auto& c : readers::png_chunks(fixtures::read_file(path))) {
    if (c.type != "bdIx" || c.data.size() < 4) continue;
    const uint32_t count = readers::be32(c.data.data());
    if (c.data.size() != 4 + std::size_t{count} * 12) return {};
    for (uint32_t i = 0; i < count; ++i) rows.push_back(readers::be32(&c.data[4 + i * 12 + 8]));
  }
  return rows;
}

// What the banded stream must hold: libpng's filtered rows (lines of line bytes, pixels of
// bpp bytes) with each band's first row after the first filtered with None or Sub alone.
std::vector<uint8_t> with_band_starts(const std::vector<uint8_t>& libpng, std::size_t line,
                                      uint32_t bpp, const std::vector<uint32_t>& starts) {
  const std::size_t n = line - 1;
  std::vector<uint8_t> rows(libpng.size() / line * n);
  for (std::size_t y = 0; y * line < libpng.size(); ++y) {
    const std::vector<uint8_t> zero(n, 0);
    const uint8_t* prev = y == 0 ? zero.data() : &rows[(y - 1) * n];
    EXPECT_TRUE(png_unfilter_row_portable(libpng[y * line], &libpng[y * line + 1], &rows[y * n], prev, n, bpp));
  }
  std::vector<uint8_t> out = libpng;
  for (const uint32_t y : starts) {
    if (y == 0) continue;
    if (bpp == 1) {
      out[y * line] = 0;
      std::copy_n(&rows[y * n], n, &out[y * line + 1]);
    } else {
      idat_filter_row({&rows[y * n], n}, {&rows[(y - 1) * n], n}, bpp, false, &out[y * line]);
    }
  }
  return out;
}

std::vector<std::string> chunk_types(const std::string& path) {
  std::vector<std::string> types;
  for (const auto& c : readers::png_chunks(fixtures::read_file(path)))
    if (types.empty() || types.back() != c.type) types.push_back(c.type);
  return types;
}

// Writes bm both ways and demands libpng's filtered bytes (bands' first rows aside), the same
// chunks with the band index before the image data and, read back by libpng and by Qt, the
// same pixels.
void expect_same_as_libpng(const BitMap* bm, uint32_t width, const ColorMap* cm,
                           const PngEncoding& bands) {
  TempDir dir;
  const std::string alone = dir.file("alone.png");
  const std::string banded = dir.file("banded.png");
  ASSERT_EQ(save_bitmap_as_png(alone.c_str(), bm, static_cast<int32_t>(width), cm, libpng_alone()), 0);
  ASSERT_EQ(save_bitmap_as_png(banded.c_str(), bm, static_cast<int32_t>(width), cm, bands), 0);
  const std::vector<uint8_t> libpng = inflated(idat_stream(alone));
  ASSERT_FALSE(libpng.empty());
  const std::vector<uint32_t> starts = band_starts(banded);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0], 0u);
  const uint32_t height = bm->height;
  const std::size_t line = libpng.size() / height;
  const uint32_t bpp = line - 1 == width ? 1 : 3;
  EXPECT_TRUE(inflated(idat_stream(banded)) == with_band_starts(libpng, line, bpp, starts))
      << "filtered bytes differ from libpng's";
  std::vector<std::string> types = chunk_types(alone);
  types.insert(std::find(types.begin(), types.end(), "IDAT"), "bdIx");
  EXPECT_EQ(chunk_types(banded), types);
  const readers::Pixels want = readers::read_png(alone);
  ASSERT_TRUE(want.ok);
  for (const readers::Pixels& got : {readers::read_png(banded), readers::read_qt(banded)}) {
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.rgb == want.rgb) << "pixels differ";
  }
}

struct BandCase {
  uint32_t width, height;
  Look look;
  uint32_t band_rows;
  unsigned threads;
  uint32_t depth;
};

TEST(PngBands, FilteredBytesAndPixelsAreLibpngsForEveryBandLayout) {
  const BandCase cases[] = {
      {331, 97, Look::Photo, 10, 4, 24},     // 10 bands, the last one 7 rows
      {64, 40, Look::Photo, 1, 3, 24},       // one-row bands
      {7, 300, Look::Noise, 13, 5, 24},      // narrow: the dictionary spans many bands
      {1, 50, Look::Photo, 3, 4, 24},        // one pixel wide
      {1, 400, Look::Noise, 7, 4, 24},       // one pixel wide: libpng tries None and Up only
      {513, 1, Look::Photo, 1, 4, 24},       // one row: libpng tries None and Sub only
      {250, 120, Look::Flat, 7, 8, 24},      // long runs, ties between filters
      {129, 33, Look::Stripes, 4, 2, 24},    // rows where several filters tie
      {300, 200, Look::Noise, 0, 4, 24},     // default bands
      {257, 90, Look::Photo, 11, 4, 32},     // 32-bit bitmap, converted per row
      {1200, 900, Look::Photo, 0, 0, 24},    // default bands on every core
  };
  for (const BandCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " bands of " +
                 std::to_string(c.band_rows));
    BitMapPtr bm = picture(c.width, c.height, c.look, c.depth);
    expect_same_as_libpng(bm.get(), c.width, nullptr, in_bands(c.band_rows, c.threads));
  }
}

TEST(PngBands, PenPicturesGoThroughBandsInEveryDisplayMode) {
  struct PenCase {
    uint32_t mode, depth;
  };
  for (const PenCase c : {PenCase{0, 4}, PenCase{EXTRAHALFBRITE_KEY, 6}, PenCase{HAM_KEY, 6},
                          PenCase{HAM_KEY, 8}, PenCase{0, 8}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth));
    BitMapPtr bm = pen_picture(203, 61, c.depth);
    Display display(c.mode, false);
    expect_same_as_libpng(bm.get(), 203, &display.cm, in_bands(6, 4));
  }
}

TEST(PngBands, AWidthBeyondTheBitmapGivesTheSameBlackColumns) {
  BitMapPtr bm = picture(100, 40, Look::Photo);
  expect_same_as_libpng(bm.get(), 130, nullptr, in_bands(3));
}

TEST(PngBands, StreamIsAtMostOnePercentLargerThanLibpngs) {
  TempDir dir;
  for (const Look look : {Look::Photo, Look::Flat, Look::Tiles, Look::PhotoWithTiles}) {
    BitMapPtr bm = picture(1500, 1000, look);
    const std::string alone = dir.file("alone.png");
    const std::string banded = dir.file("banded.png");
    ASSERT_EQ(save_bitmap_as_png(alone.c_str(), bm.get(), 1500, nullptr, libpng_alone()), 0);
    ASSERT_EQ(save_bitmap_as_png(banded.c_str(), bm.get(), 1500, nullptr, in_bands(0, 8)), 0);
    const double a = static_cast<double>(std::filesystem::file_size(alone));
    const double b = static_cast<double>(std::filesystem::file_size(banded));
    EXPECT_LE(b, a * 1.01) << "look " << static_cast<int>(look);
  }
}

// The band layout and the way each band is deflated follow from the picture alone: the same
// stream under a budget of one thread and of eight, and the stream this gives (a photo
// deflates to more than a quarter and gets the smallest bands, made with Huffman codes
// alone; a flat graphic gets larger ones, made as libpng makes them), as its CRC.
TEST(PngBands, AutomaticBandsGiveTheSameStreamOnAnyThreadCount) {
  TempDir dir;
  const struct {
    Look look;
    uint32_t crc;
  } cases[] = {{Look::Photo, 722003934u}, {Look::Flat, 2253678742u}, {Look::Noise, 770698219u}};
  for (const auto& c : cases) {
    BitMapPtr bm = picture(1500, 1000, c.look);
    for (const unsigned threads : {1u, 8u}) {
      set_picture_thread_budget(threads);
      const std::string path = dir.file("auto.png");
      const int32_t rc = save_bitmap_as_png(path.c_str(), bm.get(), 1500, nullptr, in_bands(0, 0));
      set_picture_thread_budget(0);
      ASSERT_EQ(rc, 0);
      const std::vector<uint8_t> stream = idat_stream(path);
      const auto crc = static_cast<uint32_t>(crc32(0, stream.data(), static_cast<uInt>(stream.size())));
      EXPECT_EQ(crc, c.crc) << "look " << static_cast<int>(c.look) << ", " << threads << " threads";
    }
  }
}

TEST(PngBands, PicturesBelowTheThresholdAreLibpngsOwnFile) {
  TempDir dir;
  BitMapPtr bm = picture(200, 100, Look::Photo);
  const std::size_t pixel_bytes = 200 * 100 * 3;
  const std::string alone = dir.file("alone.png");
  ASSERT_EQ(save_bitmap_as_png(alone.c_str(), bm.get(), 200, nullptr, libpng_alone()), 0);
  PngEncoding e;
  e.threads = 4;
  e.band_rows = 10;
  e.parallel_from = pixel_bytes + 1;
  const std::string below = dir.file("below.png");
  ASSERT_EQ(save_bitmap_as_png(below.c_str(), bm.get(), 200, nullptr, e), 0);
  EXPECT_TRUE(fixtures::read_file(below) == fixtures::read_file(alone));
  e.parallel_from = pixel_bytes;
  const std::string at = dir.file("at.png");
  ASSERT_EQ(save_bitmap_as_png(at.c_str(), bm.get(), 200, nullptr, e), 0);
  // Bands end in sync flushes and start afresh: the stream differs, the pixels do not.
  EXPECT_FALSE(idat_stream(at) == idat_stream(alone));
  EXPECT_TRUE(readers::read_png(at).rgb == readers::read_png(alone).rgb);
}

TEST(PngBands, AFailedWriteEndsWithTheFileLayersCodeAndLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("out.png");
  const std::string old = "the picture that was there before\n";
  fixtures::write_file(path, old);
  BitMapPtr bm = picture(600, 400, Look::Noise);
  const int32_t rc = fixtures::in_child(fixtures::file_size_limit(100000), [&] {
    return save_bitmap_as_png(path.c_str(), bm.get(), 600, nullptr, in_bands(5, 4));
  });
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, INT32_MIN) << "the writer crashed";
  EXPECT_EQ(fixtures::read_file(path), std::vector<uint8_t>(old.begin(), old.end()));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.png"});
}

// Libpng's choice among the five filters, row by row against the rows it actually wrote:
// widths with no whole 16-byte step, one step and a tail, and many steps.
TEST(PngBands, RowFilterChoosesAsLibpngDoes) {
  TempDir dir;
  for (const uint32_t width : {1u, 2u, 6u, 61u, 347u}) {
    for (const Look look : {Look::Photo, Look::Flat, Look::Noise, Look::Stripes}) {
      BitMapPtr bm = picture(width, 23, look);
      const std::string path = dir.file("alone.png");
      ASSERT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), static_cast<int32_t>(width), nullptr,
                                   libpng_alone()),
                0);
      const std::vector<uint8_t> libpng_rows = inflated(idat_stream(path));
      const std::size_t n = std::size_t{width} * 3;
      ASSERT_EQ(libpng_rows.size(), (n + 1) * 23);
      std::vector<uint8_t> zero(n, 0), mine(n + 1);
      for (uint32_t y = 0; y < 23; ++y) {
        const std::span<const uint8_t> row(bm->row(y), n);
        const std::span<const uint8_t> prev(y == 0 ? zero.data() : bm->row(y - 1), n);
        idat_filter_row(row, prev, 3, true, mine.data());
        EXPECT_TRUE(std::equal(mine.begin(), mine.end(), libpng_rows.begin() + y * (n + 1)))
            << "width " << width << " look " << static_cast<int>(look) << " row " << y
            << ": filter " << int{mine[0]} << ", libpng " << int{libpng_rows[y * (n + 1)]};
      }
    }
  }
}

}  // namespace

// pngcheck, which knows every registered chunk, takes the band index for what it is: a
// private, ancillary, safe-to-copy chunk in a valid file.
TEST(PngBands, PngcheckAcceptsTheBandIndex) {
  TempDir dir;
  BitMapPtr bm = picture(400, 300, Look::Photo);
  const std::string path = dir.file("banded.png");
  ASSERT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), 400, nullptr, in_bands(16)), 0);
  ASSERT_FALSE(band_starts(path).empty());
  const std::vector<uint8_t> out = readers::run("pngcheck -v " + readers::quoted(path) + "; echo rc=$?");
  const std::string text(out.begin(), out.end());
  EXPECT_NE(text.find("bdIx"), std::string::npos) << text;
  EXPECT_NE(text.find("private, ancillary, safe-to-copy"), std::string::npos) << text;
  EXPECT_NE(text.find("No errors detected"), std::string::npos) << text;
  EXPECT_NE(text.find("rc=0"), std::string::npos) << text;
}

// A file gets its band index filled in once the bands are written; a pipe, which cannot be
// written twice, gets the bands gathered first: the same bytes either way.
TEST(PngBands, APipeGetsTheBytesAFileGets) {
  TempDir dir;
  BitMapPtr bm = picture(700, 500, Look::Photo);
  const std::string path = dir.file("file.png");
  ASSERT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), 700, nullptr, in_bands(0, 4)), 0);
  const std::string fifo = dir.file("pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> piped;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    uint8_t buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) piped.insert(piped.end(), buffer, buffer + n);
    ::close(fd);
  });
  EXPECT_EQ(save_bitmap_as_png(fifo.c_str(), bm.get(), 700, nullptr, in_bands(0, 4)), 0);
  reader.join();
  const std::vector<uint8_t> file = fixtures::read_file(path);
  ASSERT_GT(band_starts(path).size(), 1u);
  EXPECT_EQ(piped, file);
}
