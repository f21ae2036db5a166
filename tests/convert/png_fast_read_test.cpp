// The PNG reader's fast path against libpng itself: every colour type, bit depth, filter,
// width and transparency gives libpng's pixels exactly, damage gives libpng's refusal, and
// our own banded files decode on several threads, falling back to one pass whenever their
// index does not hold, and never to wrong pixels.
#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/writers/png_writer.h"
#include "picture/decoded_picture.h"
#include "picture/formats/png_idat_decode.h"
#include "picture/formats/png_reader.h"
#include "picture/formats/png_unfilter.h"
#include "base/threads.h"
#include "tests/convert/fixtures.h"
#include "tests/convert/readers.h"

namespace {

// Describes one fixture for write_png. With trns set, a palette picture gets a list of alphas and
// a gray or RGB picture gets one transparent colour. The two flags come last so that most fixtures
// can leave them out.
struct Spec {
  int colour_type, depth;
  uint32_t width, height;
  int filters;  // PNG_FILTER_* for png_set_filter
  bool trns = false;
  bool interlaced = false;
};

// The write callback: libpng hands over its output in pieces, and the io pointer set by
// png_set_write_fn is the vector they are appended to.
void append(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Given to libpng as the warning handler only, so the benign complaint about indices past the
// palette stays off the console. Errors still jump to the setjmp in write_png.
void quiet(png_structp, png_const_charp) {}

// Samples per pixel as stored in the file. A palette index counts as one sample, so palette and
// gray share the default.
int channels(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGBA:
      return 4;
    default:
      return 1;
  }
}

// A file libpng writes, with samples from a generator that repeats values so that a tRNS
// colour matches some pixels.
std::vector<uint8_t> write_png(const Spec& s) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet);
  png_infop info = png_create_info_struct(png);
  // An error in any libpng call below comes back here. The empty vector returned is no PNG, so the
  // test fails further on as well.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colour_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // A mask with a single flag asks for that one filter on the rows, while PNG_ALL_FILTERS leaves
  // the choice to libpng row by row.
  png_set_filter(png, 0, s.filters);
  png_set_benign_errors(png, 1);  // indices past the palette
  // The largest sample value, also used as a bit mask: 15 at depth 4, 65535 at depth 16.
  const int max = (1 << s.depth) - 1;
  if (s.colour_type == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> plte;
    // Fewer entries than indices can reach: libpng's zeros beyond.
    for (int i = 0; i < std::max(1, (max + 1) * 3 / 4); ++i)
      plte.push_back({static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i * 11), static_cast<png_byte>(i * 5)});
    png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    if (s.trns) {
      std::vector<png_byte> alpha;
      // Half the palette entries get an alpha and the rest stay opaque, as PNG defines for a short
      // tRNS. At depth 4 that is 6 alphas for 12 entries; at depth 1 the single entry still gets
      // one.
      for (std::size_t i = 0; i < std::max<std::size_t>(1, plte.size() / 2); ++i) alpha.push_back(static_cast<png_byte>(i * 71));
      png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
    }
  } else if (s.trns) {
    png_color_16 c{};
    // Must be the same value the sample loop writes for its "same" pixels, or the transparent
    // colour would hardly ever match. It is 3, except at depth 1, where the mask makes it 1.
    c.gray = static_cast<png_uint_16>(3 & max);
    c.red = c.green = c.blue = static_cast<png_uint_16>(3 & max);
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  png_write_info(png, info);
  const int n = channels(s.colour_type);
  std::vector<std::vector<uint8_t>> rows(s.height);
  // The seed leaves out the filters and trns, so fixtures that differ only in those hold the same
  // samples.
  uint32_t seed = static_cast<uint32_t>(s.width * 7919 + s.colour_type * 31 + s.depth);
  for (uint32_t y = 0; y < s.height; ++y) {
    // acc collects samples of 8 bits or fewer, the first in the highest bits, and bits counts how
    // many it holds. At depth 2 the samples 1, 2, 3, 0 become 01101100, which is 0x6C.
    uint32_t acc = 0, bits = 0;
    for (uint32_t x = 0; x < s.width; ++x) {
      seed = seed * 1103515245u + 12345u;
      // True for 4 of the 16 values the top four bits can take, so for about a quarter of the
      // pixels.
      const bool same = (seed >> 28) < 4;  // the tRNS colour in every sample
      for (int k = 0; k < n; ++k) {
        seed = seed * 1103515245u + 12345u;
        // Where the type has alpha, its last sample is left out of the repeated colour and stays
        // random, so matching colours still come with varying alpha.
        const uint32_t v = same && k < (s.colour_type & PNG_COLOR_MASK_ALPHA ? n - 1 : n)
                               ? (3u & static_cast<uint32_t>(max))
                               : (seed >> 8) & static_cast<uint32_t>(max);
        if (s.depth == 16) {
          rows[y].push_back(static_cast<uint8_t>(v >> 8));
          rows[y].push_back(static_cast<uint8_t>(v));
        } else {
          acc = acc << s.depth | v;
          bits += s.depth;
          // The depths that reach this branch are 1, 2, 4 and 8. They divide 8, so a sample never
          // straddles two bytes and the count hits 8 exactly.
          if (bits == 8) {
            rows[y].push_back(static_cast<uint8_t>(acc));
            acc = bits = 0;
          }
        }
      }
    }
    // Each row starts on a byte of its own, so a partly filled last byte is padded with zeros on
    // the right. Three samples at depth 2 leave 6 bits, which move up by 2.
    if (bits != 0) rows[y].push_back(static_cast<uint8_t>(acc << (8 - bits)));
  }
  // png_write_image wants an array of row pointers and runs the Adam7 passes itself, so interlaced
  // fixtures need no code of their own. The rows must stay in place until it returns.
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct Source {
  const std::vector<uint8_t>* data;
  std::size_t pos;
};

// The read callback. pos never passes the end, so the subtraction cannot wrap. png_error does not
// return, so a short file never reaches the memcpy.
void read_fn(png_structp png, png_bytep out, size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (n > s->data->size() - s->pos) png_error(png, "file ends early");
  std::memcpy(out, s->data->data() + s->pos, n);
  s->pos += n;
}

// The outcome of one decode, by libpng or by our reader, in a form the tests can compare: rgb is
// packed at three bytes a pixel without row padding, and reason is set on refusal.
struct Reference {
  bool ok = false;
  std::string reason;
  std::vector<uint8_t> rgb;
};

// Kept outside any function so that the text outlives the jump out of libpng. A longer message is
// cut to 199 characters.
char reference_message[200];
// libpng does not allow an error handler to return, so this one jumps to the setjmp in
// libpng_decode, which builds the reason from the saved message.
void reference_error(png_structp png, png_const_charp message) {
  std::snprintf(reference_message, sizeof reference_message, "%s", message);
  png_longjmp(png, 1);
}
void reference_warning(png_structp, png_const_charp) {}

// libpng's own decode with the reader's former transforms: what the pixels must be.
Reference libpng_decode(const std::vector<uint8_t>& file) {
  Reference r;
  Source src{&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, reference_error, reference_warning);
  png_infop info = png_create_info_struct(png);
  // Nothing made after the recovery point may need a destructor: the buffers are made here.
  std::vector<uint8_t>* rgba = new std::vector<uint8_t>;
  // Neither pointer is changed after setjmp, so both still hold their values when it returns a
  // second time and the buffers can be deleted there.
  std::vector<png_bytep>* rows = new std::vector<png_bytep>;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    delete rgba;
    delete rows;
    // The prefix is the one our reader puts before libpng's message, so that the damage tests can
    // compare whole strings.
    r.reason = std::string("damaged data: ") + reference_message;
    return r;
  }
  png_set_read_fn(png, &src, read_fn);
  png_read_info(png, info);
  // Expanding turns palettes into RGB, small gray samples into 8 bits and tRNS into an alpha
  // channel. With 16 bits scaled to 8 and gray made RGB, a pixel ends up with 3 or 4 channels.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  // Has to follow the transforms and come before the channel count is read. Otherwise the count
  // would describe the file's pixels, not the expanded ones, and the buffer would have the wrong
  // size.
  png_read_update_info(png, info);
  const uint32_t w = png_get_image_width(png, info);
  const uint32_t h = png_get_image_height(png, info);
  const int n = png_get_channels(png, info);
  rgba->resize(std::size_t{w} * h * n);
  rows->resize(h);
  for (uint32_t y = 0; y < h; ++y) (*rows)[y] = rgba->data() + std::size_t{y} * w * n;
  png_read_image(png, rows->data());
  // Reads on to IEND, so a file that ends after its image data is refused instead of passing on
  // its pixels alone.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    const uint8_t* p = rgba->data() + i * n;
    // Four channels mean alpha, from the file or from tRNS, and the colour is then blended by
    // over_white. Without alpha the samples are taken as they are.
    for (int c = 0; c < 3; ++c) r.rgb.push_back(n == 4 ? over_white(p[c], p[3]) : p[c]);
  }
  delete rgba;
  delete rows;
  r.ok = true;
  return r;
}

// Runs our reader with its default limit and copies width * 3 bytes from each row, so anything a
// bitmap row holds beyond its pixels stays out of the comparison.
Reference ours(const std::vector<uint8_t>& file) {
  Reference r;
  DecodedPicture d;
  r.ok = read_png(file, &d, &r.reason, kDefaultDecodeLimit);
  if (r.ok) {
    for (uint32_t y = 0; y < d.height; ++y) {
      const uint8_t* row = d.bitmap->row(y);
      r.rgb.insert(r.rgb.end(), row, row + std::size_t{d.width} * 3);
    }
  }
  return r;
}

std::string name_of(const Spec& s) {
  return "type " + std::to_string(s.colour_type) + " depth " + std::to_string(s.depth) + " " +
         std::to_string(s.width) + "x" + std::to_string(s.height) + " filters " + std::to_string(s.filters) +
         (s.trns ? " tRNS" : "") + (s.interlaced ? " interlaced" : "");
}

// Crosses formats, depths, filters, widths and transparency. The 11 depth and type pairs without
// alpha count twice for trns and the 4 with alpha once, so 26 * 6 filters * 4 widths is 624, and
// the two interlaced pictures make 626.
std::vector<Spec> suite() {
  const struct {
    int type;
    std::vector<int> depths;
  } formats[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
                 {PNG_COLOR_TYPE_RGB, {8, 16}},
                 {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
                 {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                 {PNG_COLOR_TYPE_RGBA, {8, 16}}};
  std::vector<Spec> all;
  for (const auto& f : formats)
    for (const int depth : f.depths)
      for (const int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                PNG_FILTER_PAETH, PNG_ALL_FILTERS})
        for (const uint32_t width : {1u, 3u, 17u, 40u})
          for (const bool trns : {false, true}) {
            // PNG forbids tRNS in the types that already carry an alpha channel.
            if (trns && (f.type & PNG_COLOR_MASK_ALPHA) != 0) continue;
            all.push_back({f.type, depth, width, 9, filters, trns});
          }
  all.push_back({PNG_COLOR_TYPE_RGB, 8, 33, 20, PNG_ALL_FILTERS, true, true});
  all.push_back({PNG_COLOR_TYPE_GRAY, 2, 13, 11, PNG_ALL_FILTERS, true, true});
  return all;
}

TEST(PngFastRead, EveryFormatFilterAndWidthGivesLibpngsPixels) {
  for (const Spec& s : suite()) {
    SCOPED_TRACE(name_of(s));
    const std::vector<uint8_t> file = write_png(s);
    const Reference want = libpng_decode(file);
    ASSERT_TRUE(want.ok) << want.reason;
    const Reference got = ours(file);
    ASSERT_TRUE(got.ok) << got.reason;
    EXPECT_TRUE(got.rgb == want.rgb);
  }
}

// Any PNG in a folder named by PICARELLO_PNG_CORPUS (PngSuite, say): ours and libpng's agree
// on the pixels, or both refuse the file.
TEST(PngFastRead, AFolderOfPngsGivesLibpngsPixels) {
  const char* folder = std::getenv("PICARELLO_PNG_CORPUS");
  if (folder == nullptr) GTEST_SKIP() << "PICARELLO_PNG_CORPUS not set";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".png") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::vector<uint8_t> file = fixtures::read_file(entry.path().string());
    const Reference want = libpng_decode(file);
    const Reference got = ours(file);
    // Both refusing is agreement too. The reasons are printed on a mismatch but not compared.
    EXPECT_EQ(got.ok, want.ok) << got.reason << " / " << want.reason;
    if (got.ok && want.ok) {
      EXPECT_TRUE(got.rgb == want.rgb);
    }
    ++files;
  }
  // Keeps a folder without any .png from passing as a success.
  EXPECT_GT(files, 0);
}

uint32_t be32(const uint8_t* p) { return readers::be32(p); }

// PNG numbers are stored high byte first: 300 becomes 00 00 01 2C.
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The offset of the first chunk of a type, or 0.
std::size_t chunk_at(const std::vector<uint8_t>& file, const char* type) {
  // The first chunk follows the 8-byte signature, so 0 is free to mean "not found". A chunk takes
  // 12 bytes besides its data: length, type and CRC.
  std::size_t pos = 8;
  while (pos + 12 <= file.size()) {
    if (std::memcmp(&file[pos + 4], type, 4) == 0) return pos;
    pos += 12 + be32(&file[pos]);
  }
  return 0;
}

// The CRC covers the type and the data but not the length, hence n + 4 bytes from at + 4. The
// length is read from the file, so it must be right before this is called.
void fix_crc(std::vector<uint8_t>& file, std::size_t at) {
  const uint32_t n = be32(&file[at]);
  put32(&file[at + 8 + n], static_cast<uint32_t>(crc32(0, &file[at + 4], n + 4)));
}

// Damage gives libpng's own refusal, word for word.
TEST(PngFastRead, DamageIsRefusedWithLibpngsReason) {
  const std::vector<uint8_t> good = write_png({PNG_COLOR_TYPE_RGB, 8, 40, 30, PNG_ALL_FILTERS});
  const std::size_t idat = chunk_at(good, "IDAT");
  const uint32_t n = be32(&good[idat]);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change) {
    std::vector<uint8_t> f = good;
    change(f);
    cases.push_back({name, f});
  };
  // The zlib stream ends with its Adler-32, so the last data byte belongs to it. The chunk's CRC
  // is made right again so that the zlib check is what fails, not the chunk check before it.
  add("Adler-32 changed", [&](auto& f) { f[idat + 8 + n - 1] ^= 1; fix_crc(f, idat); });
  // Here the CRC itself is the damage, so it is not repaired.
  add("IDAT CRC changed", [&](auto& f) { f[idat + 8 + n] ^= 1; });
  add("image data changed", [&](auto& f) { f[idat + 8 + n / 2] ^= 0x40; fix_crc(f, idat); });
  // The chunk's length still promises n bytes, so the reader runs out of file in the middle of the
  // data.
  add("cut in IDAT", [&](auto& f) { f.resize(idat + 8 + n / 2); });
  // IEND has no data and is therefore exactly the last 12 bytes.
  add("no IEND", [&](auto& f) { f.resize(f.size() - 12); });
  // This is the second byte of the zlib header. Read as a 16-bit number, the header must be a
  // multiple of 31, and flipping the lowest bit moves it by one.
  add("zlib header changed", [&](auto& f) { f[idat + 9] ^= 1; fix_crc(f, idat); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reference want = libpng_decode(c.file);
    const Reference got = ours(c.file);
    ASSERT_FALSE(got.ok);
    // Our reader has to refuse each case even if libpng lets one through. The wording can only be
    // compared when both refuse.
    if (!want.ok) {
      EXPECT_EQ(got.reason, want.reason);
    }
  }
}

// A picture large enough to be inflated on a thread of its own while the rows are taken
// on another: libpng's pixels, and libpng's reasons when it is cut or its checksum broken.
TEST(PngFastRead, ALargePictureInflatedBesideItsRowsGivesLibpngsPixels) {
  set_picture_thread_budget(4);
  for (const int type : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA}) {
    SCOPED_TRACE(type);
    const std::vector<uint8_t> good = write_png({type, 8, 1303, 1111, PNG_ALL_FILTERS});
    const Reference got = ours(good);
    ASSERT_TRUE(got.ok) << got.reason;
    EXPECT_TRUE(got.rgb == libpng_decode(good).rgb);
    // Two thirds of the way in lies inside the image data, so the inflating side runs dry while
    // rows are still wanted.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3));
    EXPECT_EQ(ours(cut).reason, libpng_decode(cut).reason);
    std::vector<uint8_t> broken = good;
    // The stream is spread over several IDAT chunks and its Adler-32 ends the last one. The loop
    // moves on for as long as the chunk after the current one is an IDAT too.
    std::size_t idat = chunk_at(broken, "IDAT");
    while (std::memcmp(&broken[idat + 12 + be32(&broken[idat]) + 4], "IDAT", 4) == 0) idat += 12 + be32(&broken[idat]);
    const uint32_t n = be32(&broken[idat]);
    // Only the checksum is wrong and the rows still inflate to the right pixels, so this shows
    // that the end of the stream is checked as well.
    broken[idat + 8 + n - 1] ^= 1;
    fix_crc(broken, idat);
    EXPECT_EQ(ours(broken).reason, "damaged data: IDAT: incorrect data check");
  }
  set_picture_thread_budget(0);
}

// A picture large enough for bands, written by our writer.
std::vector<uint8_t> banded_file(uint32_t w, uint32_t h) {
  BitMapPtr bm = AllocBitMap(w, h, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  uint32_t seed = 99;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w * 3; ++x) {
      seed = seed * 1103515245u + 12345u;
      // A slope with 0 to 7 of grain on top, wrapping at 256. Here x counts bytes, not pixels.
      bm->row(y)[x] = static_cast<uint8_t>((x * 3 + y * 5) / 4 + (seed >> 29));
    }
  fixtures::TempDir dir;
  const std::string path = dir.file("banded.png");
  PngEncoding e;
  e.threads = 4;
  // Sixteen rows a band cut a 200-row picture into 13 bands, the last with 8 rows. The threshold
  // of 0 lets even this small picture be banded.
  e.band_rows = 16;
  e.parallel_from = 0;
  EXPECT_EQ(save_bitmap_as_png(path.c_str(), bm.get(), static_cast<int32_t>(w), nullptr, e), 0);
  return fixtures::read_file(path);
}

// The band index's entries, to change.
struct Index {
  std::size_t at;  // the chunk
  uint32_t count;
  // The chunk's data is a 4-byte count and then 12 bytes per entry: an 8-byte offset and a 4-byte
  // first row. Entry 2 thus has its offset at at + 36 and its row at at + 44.
  uint64_t offset(const std::vector<uint8_t>& f, uint32_t i) const {
    return uint64_t{be32(&f[at + 12 + i * 12])} << 32 | be32(&f[at + 16 + i * 12]);
  }
  // The setters leave the chunk's CRC stale, so fix_crc has to run after the last change.
  void set_offset(std::vector<uint8_t>& f, uint32_t i, uint64_t v) const {
    put32(&f[at + 12 + i * 12], static_cast<uint32_t>(v >> 32));
    put32(&f[at + 16 + i * 12], static_cast<uint32_t>(v));
  }
  uint32_t row(const std::vector<uint8_t>& f, uint32_t i) const { return be32(&f[at + 20 + i * 12]); }
  void set_row(std::vector<uint8_t>& f, uint32_t i, uint32_t v) const { put32(&f[at + 20 + i * 12], v); }
};

Index index_of(const std::vector<uint8_t>& f) {
  const std::size_t at = chunk_at(f, kBandIndexChunk);
  return {at, at != 0 ? be32(&f[at + 8]) : 0};
}

// Decodes on four threads; whether the bands were used.
Reference ours_in_bands(const std::vector<uint8_t>& file, bool* used) {
  // The flag speaks of the latest decode, so it is read straight after ours and before anything
  // else decodes.
  set_picture_thread_budget(4);
  Reference r = ours(file);
  *used = png_last_decode_used_bands();
  set_picture_thread_budget(0);
  return r;
}

TEST(PngFastRead, OurBandedFilesDecodeInBandsToLibpngsPixels) {
  const std::vector<uint8_t> file = banded_file(300, 200);
  const Index index = index_of(file);
  ASSERT_NE(index.at, 0u);
  EXPECT_GE(index.count, 10u);
  bool used = false;
  const Reference got = ours_in_bands(file, &used);
  ASSERT_TRUE(got.ok) << got.reason;
  // Without this check the test would also pass if the reader quietly took the single pass.
  EXPECT_TRUE(used);
  EXPECT_TRUE(got.rgb == libpng_decode(file).rgb);
  // One thread: the single pass, the same pixels.
  set_picture_thread_budget(1);
  EXPECT_TRUE(ours(file).rgb == got.rgb);
  EXPECT_FALSE(png_last_decode_used_bands());
  set_picture_thread_budget(0);
}

// Whatever is wrong with the index, the pixels are libpng's: the file goes down the single
// pass, or the index is ignored.
TEST(PngFastRead, AWrongIndexNeverGivesWrongPixels) {
  const std::vector<uint8_t> good = banded_file(300, 200);
  const Index ix = index_of(good);
  // The changes below touch entries 1 to 3, so there must be at least four.
  ASSERT_GE(ix.count, 4u);
  // libpng skips the private index chunk, so the pixels of the good file are the right answer for
  // each changed copy.
  const Reference want = libpng_decode(good);
  ASSERT_TRUE(want.ok);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change) {
    std::vector<uint8_t> f = good;
    change(f);
    // With a valid CRC the changed index is read and judged by its content. Otherwise each case
    // would only repeat the broken-CRC check at the end.
    fix_crc(f, ix.at);
    cases.push_back({name, f});
  };
  add("offsets swapped", [&](auto& f) {
    const uint64_t a = ix.offset(f, 1), b = ix.offset(f, 2);
    ix.set_offset(f, 1, b);
    ix.set_offset(f, 2, a);
  });
  // Band 1 would lose its last 3 bytes, and band 2 would start inside band 1's data.
  add("a band cut short", [&](auto& f) { ix.set_offset(f, 2, ix.offset(f, 2) - 3); });
  add("a band started late", [&](auto& f) { ix.set_offset(f, 2, ix.offset(f, 2) + 1); });
  // With 16-row bands, row 32 becomes 33: band 1 then claims 17 rows but has data for 16, and band
  // 2 has one row too many.
  add("a band's rows moved", [&](auto& f) { ix.set_row(f, 2, ix.row(f, 2) + 1); });
  add("rows and offsets of two bands merged", [&](auto& f) {
    // Band 2's entry removed by pointing it at band 3: offsets stop ascending.
    ix.set_offset(f, 2, ix.offset(f, 3));
    ix.set_row(f, 2, ix.row(f, 3));
  });
  add("a row past the picture", [&](auto& f) { ix.set_row(f, ix.count - 1, 5000); });
  // The low 32 bits of this offset are zero, so it also tests that the high half of the field is
  // looked at.
  add("an offset past the data", [&](auto& f) { ix.set_offset(f, ix.count - 1, uint64_t{1} << 40); });
  // The count no longer agrees with the chunk's length, which has room for one entry fewer.
  add("the count too large", [&](auto& f) { put32(&f[ix.at + 8], ix.count + 1); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool used = true;
    const Reference got = ours_in_bands(c.file, &used);
    // A wrong index is no reason to refuse the file, since the image data itself is whole.
    ASSERT_TRUE(got.ok) << got.reason;
    EXPECT_FALSE(used);
    EXPECT_TRUE(got.rgb == want.rgb);
  }
  // The index's CRC broken: the index is not read at all.
  std::vector<uint8_t> f = good;
  f[ix.at + 12] ^= 1;
  bool used = true;
  EXPECT_TRUE(ours_in_bands(f, &used).rgb == want.rgb);
  EXPECT_FALSE(used);
}

// Bands whose deflate data reaches back into the band before (one stream, sync flushes
// only, every row filtered None) with an index whose offsets are exact: each band must
// inflate alone, so the index is refused and the single pass gives the pixels.
TEST(PngFastRead, ABandThatNeedsTheWindowBeforeItIsNotDecodedAlone) {
  const uint32_t w = 64, h = 64, band = 8;
  const std::size_t line = w * 3 + 1;
  // Zero-filled, so each line's leading filter byte is already 0, for None. Identical rows make
  // deflate refer back to earlier ones, across the band borders.
  std::vector<uint8_t> raw(line * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w * 3; ++x) raw[y * line + 1 + x] = static_cast<uint8_t>((x * 7) % 251);  // every row alike
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 6), Z_OK);
  // deflateBound does not count the bytes that the seven sync flushes add, hence the extra room.
  std::vector<uint8_t> stream(deflateBound(&z, raw.size()) + 1024);
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  std::vector<uint64_t> offsets;
  for (uint32_t b = 0; b < h / band; ++b) {
    // The first band starts after the 2-byte zlib header; a later one starts at the number of
    // bytes put out so far.
    offsets.push_back(b == 0 ? 2 : stream.size() - z.avail_out);
    z.next_in = &raw[b * band * line];
    z.avail_in = static_cast<uInt>(band * line);
    // A sync flush writes out everything pending and ends on a byte border, which makes the next
    // offset exact. Unlike a full flush it keeps the window, so later bands may still point into
    // earlier ones.
    ASSERT_NE(deflate(&z, b + 1 == h / band ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
  }
  stream.resize(stream.size() - z.avail_out);
  deflateEnd(&z);
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    const std::size_t at = file.size();
    file.resize(at + 12 + data.size());
    put32(&file[at], static_cast<uint32_t>(data.size()));
    std::memcpy(&file[at + 4], type, 4);
    if (!data.empty()) std::memcpy(&file[at + 8], data.data(), data.size());
    fix_crc(file, at);
  };
  // Depth 8 and colour type 2 make this 8-bit RGB. The three bytes left at zero are the standard
  // compression and filter methods and no interlacing.
  std::vector<uint8_t> ihdr(13, 0);
  put32(&ihdr[0], w);
  put32(&ihdr[4], h);
  ihdr[8] = 8;
  ihdr[9] = 2;
  chunk("IHDR", ihdr);
  std::vector<uint8_t> index(4 + offsets.size() * 12, 0);
  put32(&index[0], static_cast<uint32_t>(offsets.size()));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // Only the low half of the 8-byte offset is written, as the vector's zeros already serve as
    // the high half.
    put32(&index[4 + i * 12 + 4], static_cast<uint32_t>(offsets[i]));
    put32(&index[4 + i * 12 + 8], static_cast<uint32_t>(i * band));
  }
  chunk(kBandIndexChunk, index);
  chunk("IDAT", stream);
  chunk("IEND", {});
  const Reference want = libpng_decode(file);
  // Shows that the hand-built file is a valid PNG, so that turning down its index is not merely
  // the result of a broken fixture.
  ASSERT_TRUE(want.ok) << want.reason;
  bool used = true;
  const Reference got = ours_in_bands(file, &used);
  ASSERT_TRUE(got.ok) << got.reason;
  EXPECT_FALSE(used);
  EXPECT_TRUE(got.rgb == want.rgb);
}

// Damage inside a band of a well-indexed file gives the usual reason, not pixels.
TEST(PngFastRead, ABandedFileWithDamageIsRefusedAsAnyOther) {
  std::vector<uint8_t> f = banded_file(300, 200);
  // The last IDAT chunk: the one before IEND.
  std::size_t idat = chunk_at(f, "IDAT");
  while (std::memcmp(&f[idat + 12 + be32(&f[idat]) + 4], "IDAT", 4) == 0) idat += 12 + be32(&f[idat]);
  const uint32_t n = be32(&f[idat]);
  // Band data and index stay intact, so decoding the bands alone would not notice this. The
  // checksum over the whole stream has to be compared too.
  f[idat + 8 + n - 2] ^= 1;  // the Adler-32
  fix_crc(f, idat);
  bool used = true;
  const Reference got = ours_in_bands(f, &used);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.reason, "damaged data: IDAT: incorrect data check");
}

// Every filter at every pixel size: the SIMD rows are the portable code's.
TEST(PngFastRead, UnfilteringWithSimdGivesThePortableBytes) {
  uint32_t seed = 7;
  for (std::size_t bpp = 1; bpp <= 8; ++bpp)
    for (uint8_t filter = 0; filter <= 4; ++filter) {
      // 37 pixels give 37 to 296 bytes, never a multiple of 16, so code working in 16-byte steps
      // also has a tail to handle.
      const std::size_t n = bpp * 37;
      std::vector<uint8_t> src(n), prev(n), a(n), b(n);
      for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        src[i] = static_cast<uint8_t>(seed >> 24);
        prev[i] = static_cast<uint8_t>(seed >> 16);
      }
      ASSERT_TRUE(png_unfilter_row(filter, src.data(), a.data(), prev.data(), n, bpp));
      ASSERT_TRUE(png_unfilter_row_portable(filter, src.data(), b.data(), prev.data(), n, bpp));
      EXPECT_TRUE(a == b) << "bpp " << bpp << " filter " << int{filter};
    }
  std::vector<uint8_t> row(8);
  // PNG defines filters 0 to 4, so 5 must be reported as a failure.
  EXPECT_FALSE(png_unfilter_row(5, row.data(), row.data(), row.data(), 8, 1));
}

}  // namespace
