// IFF ILBM decoding: every variant to the exact pixels by our stated rule, the same pixels
// as ffmpeg and ilbmtoppm read, and hostile files refused cleanly.
#include <cstdio>
#include <optional>
#include <random>

#include "fixtures.h"
#include "picture/formats/ilbm_reader.h"

using namespace fixtures;

namespace {

// A picture file described by its parts; encode() turns it into bytes. The tests change one field
// on a good description and encode it again. `values` must hold width * height entries, since
// body_of() indexes it without a check, and `width` and `height` must fit the 16 bits that BMHD
// gives them.
struct Ilbm {
  std::string form = "ILBM";
  uint32_t width = kW, height = kH;
  uint32_t planes = 8;
  // 1 makes body_of() add one more plane after the colour planes, with the bit of every pixel set.
  // PBM rows ignore it, though encode() still writes the value to BMHD.
  uint8_t masking = 0;
  uint8_t compression = 1;
  // Left empty, no CMAP chunk is written at all, which deep pictures want and the "no CMAP" case
  // relies on. `camg` works the same way.
  std::optional<std::vector<Rgb>> cmap;
  std::optional<uint32_t> camg;
  // Per pixel, row by row: the plane bits (bit n in plane n); for PBM the byte.
  std::vector<uint32_t> values;
  bool odd_chunks = false;  // odd-length chunks before and after BODY, an unknown one, and
                            // a CMAP with an odd number of colours
  bool stray_cmap_byte = false;  // a CMAP length that is not a multiple of three
};

// Most significant byte first, as IFF stores its numbers: 27 goes out as 0, 0, 0, 27.
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

// The length field states the data without the pad byte that keeps the next chunk at an even
// offset: the 5 bytes of "hello" take 4 + 4 + 5 + 1 = 14 bytes, and the field says 5. `id` must
// have at least four characters.
void chunk(std::vector<uint8_t>* out, const char* id, const std::vector<uint8_t>& data) {
  out->insert(out->end(), id, id + 4);
  put32(out, static_cast<uint32_t>(data.size()));
  out->insert(out->end(), data.begin(), data.end());
  if (data.size() & 1) out->push_back(0);
}

// ByteRun1, as encoders usually pack: runs of three or more repeat, the rest literally.
std::vector<uint8_t> byterun1(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t run = 1;
    while (i + run < in.size() && in[i + run] == in[i] && run < 128) ++run;
    if (run >= 3) {
      // A repeat of n is the byte 257 - n, so 3 gives 254 and the longest run, 128, gives 129. The
      // value 128, which ByteRun1 leaves without a meaning, is never written. The bytes 5 5 5 5 1
      // 2 pack to 253 5, then 1 1 2.
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(in[i]);
      i += run;
      continue;
    }
    std::size_t lit = 0;
    while (i + lit < in.size() && lit < 128) {
      // A literal stretch ends where three equal bytes begin, so that the next turn of the outer
      // loop packs them as a run. This cannot happen at lit == 0, because the run found there was
      // shorter than 3; so `lit` is at least 1 and lit - 1 below stays in 0 to 127.
      if (i + lit + 2 < in.size() && in[i + lit] == in[i + lit + 1] && in[i + lit] == in[i + lit + 2]) break;
      ++lit;
    }
    out.push_back(static_cast<uint8_t>(lit - 1));
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + lit));
    i += lit;
  }
  return out;
}

// Rows go from top to bottom, and within a row the planes follow each other, plane 0 first and the
// mask last. A PBM row is instead one byte per pixel.
std::vector<uint8_t> body_of(const Ilbm& s) {
  const bool pbm = s.form == "PBM ";
  // Plane rows are whole 16-bit words: a width of 7 takes 2 bytes, and 37 takes (37 + 15) / 16 * 2
  // = 6.
  const std::size_t plane_bytes = (s.width + 15) / 16 * 2;
  std::vector<uint8_t> body;
  for (uint32_t y = 0; y < s.height; ++y) {
    std::vector<std::vector<uint8_t>> rows;
    if (pbm) {
      // PBM rows are padded to an even length, 7 pixels to 8 bytes.
      std::vector<uint8_t> row(s.width + (s.width & 1));
      for (uint32_t x = 0; x < s.width; ++x) row[x] = static_cast<uint8_t>(s.values[y * s.width + x]);
      rows.push_back(row);
    } else {
      const uint32_t planes = s.planes + (s.masking == 1 ? 1 : 0);
      for (uint32_t p = 0; p < planes; ++p) {
        std::vector<uint8_t> row(plane_bytes);
        for (uint32_t x = 0; x < s.width; ++x) {
          // The mask is tested first, as `values` holds no bit for it. The 64-bit shift matters
          // for the 33-plane file of the broken cases: plane 32 would shift a 32-bit value by its
          // full width, which C++ leaves undefined, while here it gives 0.
          const bool bit = p == s.planes ? true : (uint64_t{s.values[y * s.width + x]} >> p) & 1;
          // The leftmost pixel is the top bit of its byte: x = 9 sets 0x40 in byte 1.
          if (bit) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        rows.push_back(row);
      }
    }
    for (const auto& row : rows) {
      // Each plane row is packed by itself, so no run crosses from one row into the next; the
      // reader refuses a run that does.
      const std::vector<uint8_t> packed = s.compression == 1 ? byterun1(row) : row;
      body.insert(body.end(), packed.begin(), packed.end());
    }
  }
  return body;
}

// The tests patch the result at fixed offsets, so the order here matters. Without `odd_chunks`,
// BMHD is the first chunk: its name is at 12, its length at 16 and its data at 20, with the width
// at 20, the height at 22, the planes at 28 and the compression at 30.
std::vector<uint8_t> encode(const Ilbm& s) {
  std::vector<uint8_t> inner(s.form.begin(), s.form.end());
  if (s.odd_chunks) chunk(&inner, "ANNO", {'h', 'e', 'l', 'l', 'o'});
  std::vector<uint8_t> bmhd = {static_cast<uint8_t>(s.width >> 8), static_cast<uint8_t>(s.width),
                               static_cast<uint8_t>(s.height >> 8), static_cast<uint8_t>(s.height),
                               0, 0, 0, 0, static_cast<uint8_t>(s.planes), s.masking, s.compression, 0,
                               0, 0, 10, 11,
                               static_cast<uint8_t>(s.width >> 8), static_cast<uint8_t>(s.width),
                               static_cast<uint8_t>(s.height >> 8), static_cast<uint8_t>(s.height)};
  chunk(&inner, "BMHD", bmhd);
  if (s.cmap) {
    std::vector<uint8_t> cmap;
    for (const Rgb& c : *s.cmap) cmap.insert(cmap.end(), {c.r, c.g, c.b});
    // An even number of colours is made odd, so that the chunk has an odd length and needs its pad
    // byte: 8 colours become 9, or 27 bytes. The pens of the 3-plane variant stay below 8 and
    // never show the extra one.
    if (s.odd_chunks && s.cmap->size() % 2 == 0) cmap.insert(cmap.end(), {0x77, 0x66, 0x55});
    if (s.stray_cmap_byte) cmap.push_back(0x44);
    chunk(&inner, "CMAP", cmap);
  }
  if (s.odd_chunks) chunk(&inner, "XYZW", {1, 2, 3});
  if (s.camg) {
    std::vector<uint8_t> camg;
    put32(&camg, *s.camg);
    chunk(&inner, "CAMG", camg);
  }
  // BODY stays last unless `odd_chunks` is set; BrokenFilesAreNotPictures finds it by counting
  // back from the end of the file.
  chunk(&inner, "BODY", body_of(s));
  if (s.odd_chunks) chunk(&inner, "ANNO", {'!'});
  std::vector<uint8_t> file = {'F', 'O', 'R', 'M'};
  // The FORM length covers the type name and the chunks but not the 8 bytes before them, so it is
  // the file size less 8.
  put32(&file, static_cast<uint32_t>(inner.size()));
  file.insert(file.end(), inner.begin(), inner.end());
  return file;
}

// The values wrap at 256; colour 5 with seed 1 is 196, 203, 189. As 37 is odd, no two of up to 256
// colours have the same red, so a wrong pen always changes the pixel.
std::vector<Rgb> colour_map(std::size_t n, uint32_t seed = 1) {
  std::vector<Rgb> v;
  for (uint32_t i = 0; i < n; ++i)
    v.push_back({static_cast<uint8_t>(i * 37 + 11 * seed), static_cast<uint8_t>(i * 91 + 3 + seed),
                 static_cast<uint8_t>(255 - i * 13 - seed)});
  return v;
}

// On 7 x 5 the sum runs from 0 to 38, so files of 5 planes or fewer wrap round, and 6 planes reach
// pens on both sides of 32, which the EHB variant needs.
std::vector<uint32_t> pens(uint32_t w, uint32_t h, uint32_t planes) {
  std::vector<uint32_t> v;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v.push_back((x * 3 + y * 5) % (1u << planes));
  return v;
}

// Red fills planes 0 to 7, green 8 to 15, blue 16 to 23 and alpha 24 to 31.
std::vector<uint32_t> deep_7x5(bool alpha) {
  std::vector<uint32_t> v;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      // Alpha wraps at 256: x = 6, y = 4 gives 268, stored as 12. deep_expected() has the same
      // formula, and the two must change together.
      v.push_back(p.r | p.g << 8 | p.b << 16 | (alpha ? uint32_t{static_cast<uint8_t>(x * 40 + y * 7)} << 24 : 0));
    }
  return v;
}

std::vector<Rgb> deep_expected(bool alpha) {
  std::vector<Rgb> v;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      // With an alpha of 255, over_white_ref() gives the channel back unchanged, so one path
      // serves both kinds of file.
      const auto a = static_cast<uint8_t>(alpha ? x * 40 + y * 7 : 255);
      v.push_back({over_white_ref(p.r, a), over_white_ref(p.g, a), over_white_ref(p.b, a)});
    }
  return v;
}

// Each pen must have an entry in `cmap`, as the index is not checked; a shorter map has to be
// padded by the caller first.
std::vector<Rgb> through(const std::vector<Rgb>& cmap, const std::vector<uint32_t>& values) {
  std::vector<Rgb> v;
  for (uint32_t pen : values) v.push_back(cmap[pen]);
  return v;
}

// Calls the ILBM reader directly, without the choice by content that fixtures::decode() goes
// through. On failure `pixels` stays empty.
Decoded read(const std::vector<uint8_t>& file, std::size_t limit = kDefaultDecodeLimit) {
  Decoded d;
  d.ok = read_ilbm(file, &d.picture, &d.reason, limit);
  if (d.ok) d.pixels = pixels_of(*d.picture.bitmap);
  return d;
}

// --- The variants, each with the pixels our rule gives ---

struct Variant {
  std::string name;
  Ilbm file;
  std::vector<Rgb> expected;
};

Ilbm palette_file(uint32_t planes) {
  Ilbm f;
  f.planes = planes;
  f.cmap = colour_map(std::size_t{1} << planes);
  f.values = pens(kW, kH, planes);
  return f;
}

// EHB: a CMAP of 64 whose upper half is nonsense; pens 32-63 must come out as halves.
Ilbm ehb_file() {
  Ilbm f;
  f.planes = 6;
  f.camg = 0x80;
  std::vector<Rgb> cmap = colour_map(32);
  for (int i = 0; i < 32; ++i) cmap.push_back({1, 2, 3});
  f.cmap = cmap;
  f.values = pens(kW, kH, 6);
  return f;
}

std::vector<Rgb> ehb_expected() {
  const std::vector<Rgb> base = colour_map(32);
  std::vector<Rgb> v;
  // The halves are worked out from the lower 32 colours and round down: a blue of 189 becomes 94.
  // The stored upper half plays no part.
  for (uint32_t pen : pens(kW, kH, 6)) {
    const Rgb c = base[pen % 32];
    v.push_back(pen < 32 ? c : Rgb{static_cast<uint8_t>(c.r >> 1), static_cast<uint8_t>(c.g >> 1),
                                   static_cast<uint8_t>(c.b >> 1)});
  }
  return v;
}

// HAM rows worked by hand. Each row starts from colour 0.
struct HamRows {
  std::vector<Rgb> cmap;
  // Each row needs exactly kW codes, with as many pixels in `expected`, because ham_variant() sets
  // only the height and leaves the width at 7.
  std::vector<std::vector<uint32_t>> rows;
  std::vector<std::vector<Rgb>> expected;
};

HamRows ham6_rows() {
  HamRows h;
  h.cmap = colour_map(16);
  // Colour 0 is not black, so a row that started from black, or went on from the end of the row
  // above, would show. The second row opens with a modify, 0x25, to test this: only red changes,
  // to 5 * 17 = 0x55, and 0x20, 0x30 remain.
  h.cmap[0] = {0x10, 0x20, 0x30};
  h.cmap[3] = {0x01, 0x02, 0x03};
  // 00cccc sets colour c; 01 blue, 10 red, 11 green take the 4-bit value times 17.
  h.rows = {{0x03, 0x2A, 0x35, 0x1F, 0x10, 0x02, 0x2F},
            {0x25, 0x3C, 0x11, 0x00, 0x21, 0x21, 0x03}};
  const Rgb c2 = h.cmap[2];
  h.expected = {{{0x01, 0x02, 0x03}, {0xAA, 0x02, 0x03}, {0xAA, 0x55, 0x03}, {0xAA, 0x55, 0xFF},
                 {0xAA, 0x55, 0x00}, c2, {0xFF, c2.g, c2.b}},
                {{0x55, 0x20, 0x30}, {0x55, 0xCC, 0x30}, {0x55, 0xCC, 0x11}, {0x10, 0x20, 0x30},
                 {0x11, 0x20, 0x30}, {0x11, 0x20, 0x30}, {0x01, 0x02, 0x03}}};
  return h;
}

HamRows ham8_rows() {
  HamRows h;
  h.cmap = colour_map(64);
  h.cmap[0] = {0x12, 0x35, 0x57};
  h.cmap[1] = {0x13, 0x26, 0x39};  // low bits 3, 2, 1
  // 00cccccc sets colour c; a modify replaces the upper six bits and keeps the lower two.
  h.rows = {{0x01, 0x80 | 0x20, 0xC0 | 0x3F, 0x40 | 0x00, 0x40 | 0x3F, 0x00, 0x80 | 0x01},
            {0xC0 | 0x10, 0x80 | 0x3F, 0x40 | 0x15, 0x01, 0xC0 | 0x00, 0x80 | 0x00, 0x40 | 0x2A}};
  // The second code, 0x80 | 0x20, sets red: 0x20 << 2 is 0x80, and the old 0x13 keeps its low bits
  // 3, which makes 0x83. In the second row, 0x40 | 0x15 gives blue 0x54 | 3 = 0x57, the value it
  // already had, so that pixel repeats the one before.
  h.expected = {{{0x13, 0x26, 0x39}, {0x83, 0x26, 0x39}, {0x83, 0xFE, 0x39}, {0x83, 0xFE, 0x01},
                 {0x83, 0xFE, 0xFD}, {0x12, 0x35, 0x57}, {0x06, 0x35, 0x57}},
                {{0x12, 0x41, 0x57}, {0xFE, 0x41, 0x57}, {0xFE, 0x41, 0x57}, {0x13, 0x26, 0x39},
                 {0x13, 0x02, 0x39}, {0x03, 0x02, 0x39}, {0x03, 0x02, 0xA9}}};
  return h;
}

Variant ham_variant(const std::string& name, const HamRows& h, uint32_t planes) {
  Variant v{name, {}, {}};
  v.file.planes = planes;
  v.file.camg = 0x800;
  v.file.cmap = h.cmap;
  v.file.height = static_cast<uint32_t>(h.rows.size());
  for (const auto& row : h.rows) v.file.values.insert(v.file.values.end(), row.begin(), row.end());
  for (const auto& row : h.expected) v.expected.insert(v.expected.end(), row.begin(), row.end());
  return v;
}

// Other tests pick entries by position, [7] for 8 planes and [11] for 24, and by the names "HAM8"
// and "24 planes and a mask". New variants belong at the end.
std::vector<Variant> variants() {
  std::vector<Variant> v;
  for (uint32_t planes = 1; planes <= 8; ++planes) {
    const Ilbm f = palette_file(planes);
    v.push_back({std::to_string(planes) + " planes", f, through(*f.cmap, f.values)});
  }
  v.push_back({"EHB", ehb_file(), ehb_expected()});
  v.push_back(ham_variant("HAM6", ham6_rows(), 6));
  v.push_back(ham_variant("HAM8", ham8_rows(), 8));
  Ilbm deep;
  deep.planes = 24;
  deep.values = deep_7x5(false);
  v.push_back({"24 planes", deep, deep_expected(false)});
  deep.planes = 32;
  deep.values = deep_7x5(true);
  v.push_back({"32 planes", deep, deep_expected(true)});

  Ilbm masked = palette_file(4);
  masked.masking = 1;
  v.push_back({"4 planes and a mask", masked, through(*masked.cmap, masked.values)});
  Ilbm deep_masked;
  deep_masked.planes = 24;
  deep_masked.masking = 1;
  deep_masked.values = deep_7x5(false);
  v.push_back({"24 planes and a mask", deep_masked, deep_expected(false)});
  Ilbm raw = palette_file(5);
  raw.compression = 0;
  v.push_back({"uncompressed 5 planes", raw, through(*raw.cmap, raw.values)});
  // `deep` holds the 32-plane picture by now, so both the planes and the values are set back to
  // 24-bit ones.
  Ilbm raw_deep = deep;
  raw_deep.planes = 24;
  raw_deep.values = deep_7x5(false);
  raw_deep.compression = 0;
  v.push_back({"uncompressed 24 planes", raw_deep, deep_expected(false)});
  // Three planes give 8 colours, an even number, which is what makes encode() add its extra
  // colour.
  Ilbm odd = palette_file(3);
  odd.odd_chunks = true;
  v.push_back({"odd-length and unknown chunks", odd, through(*odd.cmap, odd.values)});
  Ilbm stray = palette_file(2);
  stray.stray_cmap_byte = true;
  v.push_back({"CMAP length not a multiple of three", stray, through(*stray.cmap, stray.values)});
  // The colours a short CMAP leaves out are black.
  Ilbm short_cmap = palette_file(4);
  short_cmap.cmap->resize(5);
  // through() must not index past the five colours, so the expected map is filled up to 16 with
  // black.
  std::vector<Rgb> padded = *short_cmap.cmap;
  padded.resize(16, Rgb{0, 0, 0});
  v.push_back({"CMAP of 5 colours for 4 planes", short_cmap, through(padded, short_cmap.values)});
  Ilbm pbm = palette_file(8);
  pbm.form = "PBM ";
  v.push_back({"PBM", pbm, through(*pbm.cmap, pbm.values)});
  pbm.compression = 0;
  v.push_back({"PBM uncompressed", pbm, through(*pbm.cmap, pbm.values)});
  return v;
}

// --- Decoders nobody here wrote ---

std::optional<std::vector<uint8_t>> run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.insert(out.end(), buffer, buffer + n);
  // A command that fails after writing some output counts as no output, so half a picture is never
  // compared.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// ffmpeg's reading, as RGB; 32-plane files come as RGBA and are put over white here.
std::optional<std::vector<Rgb>> by_ffmpeg(const std::string& path, bool alpha) {
  const auto raw = run("ffmpeg -nostdin -v error -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt " +
                       (alpha ? "rgba" : "rgb24") + " - 2>/dev/null");
  if (!raw) return std::nullopt;
  std::vector<Rgb> v;
  // The loop takes only whole pixels; stray bytes at the end are dropped. A picture that comes out
  // short is then caught by max_difference(), which returns 256 when the sizes differ.
  const std::size_t step = alpha ? 4 : 3;
  for (std::size_t i = 0; i + step <= raw->size(); i += step) {
    const uint8_t a = alpha ? (*raw)[i + 3] : 255;
    v.push_back({over_white_ref((*raw)[i], a), over_white_ref((*raw)[i + 1], a), over_white_ref((*raw)[i + 2], a)});
  }
  return v;
}

std::optional<std::vector<Rgb>> by_ilbmtoppm(const std::string& path) {
  const auto ppm = run("ilbmtoppm '" + path + "' 2>/dev/null");
  if (!ppm) return std::nullopt;
  // P6, width, height, maximum 255, one white-space byte.
  std::size_t pos = 0;
  int fields = 0;
  while (pos < ppm->size() && fields < 4) {
    while (pos < ppm->size() && std::isspace((*ppm)[pos])) ++pos;
    while (pos < ppm->size() && !std::isspace((*ppm)[pos])) ++pos;
    ++fields;
  }
  // Exactly one byte is skipped after the fourth field. Skipping all white space would also eat
  // pixels, since a first red value of 0x20 looks like a space.
  ++pos;
  std::vector<Rgb> v;
  for (; pos + 3 <= ppm->size(); pos += 3) v.push_back({(*ppm)[pos], (*ppm)[pos + 1], (*ppm)[pos + 2]});
  return v;
}

// Larger pictures with random contents for the comparisons: every pen, every HAM code.
Ilbm random_file(uint32_t planes, std::optional<uint32_t> camg, uint32_t seed) {
  std::mt19937 rng(seed);
  Ilbm f;
  // An odd width leaves padding in each plane row, 48 bits for 37 pixels, and shows a reader that
  // gets the row length wrong.
  f.width = 37;
  f.height = 23;
  f.planes = planes;
  f.camg = camg;
  if (planes <= 8) {
    // HAM colours are limited to the codes that set one, 16 for HAM6 and 64 for HAM8, and EHB
    // stores just its 32 base colours. Otherwise every pen gets a colour of its own, which
    // ilbmtoppm insists on.
    const std::size_t colours = camg == 0x800u ? (planes == 6 ? 16 : 64) : camg == 0x80u ? 32 : std::size_t{1} << planes;
    std::vector<Rgb> cmap;
    for (std::size_t i = 0; i < colours; ++i)
      cmap.push_back({static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())});
    f.cmap = cmap;
  }
  // Computed in 64 bits because 2^32, the range for 32 planes, does not fit in 32.
  const uint64_t range = planes == 32 ? (uint64_t{1} << 32) : (uint64_t{1} << planes);
  for (uint32_t i = 0; i < f.width * f.height; ++i) {
    uint32_t v = static_cast<uint32_t>(rng() % range);
    // Runs give ByteRun1 something to repeat.
    if (i % 5 == 3 && i > 0) v = f.values.back();
    f.values.push_back(v);
  }
  return f;
}

}  // namespace

TEST(Ilbm, EveryVariantDecodesToThePixelsOfTheRule) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    const Decoded d = read(encode(v.file));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.picture.width, v.file.width);
    EXPECT_EQ(d.picture.height, v.file.height);
    // Compared as text, so that a failure prints the pixels of both sides in hex.
    EXPECT_EQ(describe(d.pixels), describe(v.expected));
  }
}

TEST(Ilbm, TheColourTableComesWithPalettePictures) {
  struct {
    Ilbm file;
    std::size_t colours;
  } const table[] = {
      {palette_file(3), 8}, {ehb_file(), 64}, {ham_variant("", ham6_rows(), 6).file, 16},
      {ham_variant("", ham8_rows(), 8).file, 64}, {variants()[11].file, 0},  // 24 planes
  };
  for (const auto& row : table) {
    const Decoded d = read(encode(row.file));
    ASSERT_TRUE(d.ok) << d.reason;
    // Three entries per colour: 24 for 3 planes, and 192 for EHB, whose computed halves are
    // counted too. Deep pictures have none.
    ASSERT_EQ(d.picture.cregs.size(), row.colours * 3);
  }
  const Decoded ehb = read(encode(ehb_file()));
  const Rgb c = colour_map(32)[5];
  // Entry 37 is the half of colour 5, and each channel is its byte repeated four times: red 196
  // halves to 98, or 0x62, and is stored as 0x62626262.
  EXPECT_EQ(ehb.picture.cregs[37 * 3], uint32_t{static_cast<uint8_t>(c.r >> 1)} * 0x01010101u);
  EXPECT_EQ(ehb.picture.cregs[5 * 3 + 2], uint32_t{c.b} * 0x01010101u);
}

TEST(Ilbm, TheDatatypesLayerChoosesItByContent) {
  const Variant v = variants()[7];  // 8 planes
  const Decoded d = decode(encode(v.file));
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_EQ(describe(d.pixels), describe(v.expected));
}

TEST(Ilbm, FfmpegReadsTheSamePixels) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh)";
  TempDir dir;
  struct {
    const char* name;
    uint32_t planes;
    std::optional<uint32_t> camg;
    int tolerance;
  } const table[] = {
      {"1 plane", 1, std::nullopt, 0}, {"2 planes", 2, std::nullopt, 0}, {"3 planes", 3, std::nullopt, 0},
      {"4 planes", 4, std::nullopt, 0}, {"5 planes", 5, std::nullopt, 0}, {"6 planes", 6, std::nullopt, 0},
      {"7 planes", 7, std::nullopt, 0}, {"8 planes", 8, std::nullopt, 0}, {"EHB", 6, 0x80, 0},
      {"HAM6", 6, 0x800, 0}, {"HAM8", 8, 0x800, 3}, {"24 planes", 24, std::nullopt, 0},
      {"32 planes", 32, std::nullopt, 0},
  };
  for (const auto& row : table) {
    for (uint8_t compression : {0, 1}) {
      SCOPED_TRACE(testing::Message() << row.name << (compression ? ", ByteRun1" : ", uncompressed"));
      Ilbm f = random_file(row.planes, row.camg, row.planes * 7 + compression);
      f.compression = compression;
      const std::vector<uint8_t> file = encode(f);
      const std::string path = dir.file("f.iff");
      write_file(path, file);
      const Decoded ours = read(file);
      ASSERT_TRUE(ours.ok) << ours.reason;
      const auto theirs = by_ffmpeg(path, row.planes == 32);
      ASSERT_TRUE(theirs) << "ffmpeg could not read it";
      // Only HAM8 has a tolerance: the two low bits, which the two readers fill differently, are
      // worth at most 3.
      EXPECT_LE(max_difference(ours.pixels, *theirs), row.tolerance)
          << "ours:   " << describe(ours.pixels) << "\nffmpeg: " << describe(*theirs);
      if (row.tolerance > 0 && ours.pixels.size() == theirs->size()) {
        // ffmpeg fills a HAM8 modify's two low bits from the value's top bits (v << 2 | v >> 4)
        // where our rule keeps the previous ones: the upper six bits always agree.
        for (std::size_t i = 0; i < theirs->size(); ++i) {
          const Rgb a = ours.pixels[i], b = (*theirs)[i];
          EXPECT_EQ(describe({{uint8_t(a.r >> 2), uint8_t(a.g >> 2), uint8_t(a.b >> 2)}}),
                    describe({{uint8_t(b.r >> 2), uint8_t(b.g >> 2), uint8_t(b.b >> 2)}}));
        }
      }
    }
  }
}

TEST(Ilbm, FfmpegReadsEveryHandMadeVariantAsWeDo) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh)";
  TempDir dir;
  for (const Variant& v : variants()) {
    // ffmpeg reads no mask plane beside 24 planes ("bpp 24 too large for palette"), and
    // refuses a CMAP whose length is not a multiple of three ("Invalid CMAP chunk size").
    if (v.name == "24 planes and a mask" || v.file.stray_cmap_byte) continue;
    SCOPED_TRACE(v.name);
    const std::string path = dir.file("f.iff");
    write_file(path, encode(v.file));
    const auto theirs = by_ffmpeg(path, v.file.planes == 32);
    ASSERT_TRUE(theirs) << "ffmpeg could not read it";
    // The expected pixels are compared here, not what our reader gives, so this checks the
    // hand-worked values themselves.
    EXPECT_LE(max_difference(v.expected, *theirs), v.name == "HAM8" ? 3 : 0)
        << "ours:   " << describe(v.expected) << "\nffmpeg: " << describe(*theirs);
  }
}

TEST(Ilbm, IlbmtoppmReadsTheSamePixels) {
  if (!have("ilbmtoppm")) GTEST_SKIP() << "netpbm is not installed (scripts/install-deps.sh)";
  TempDir dir;
  for (uint32_t planes : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 24u}) {
    for (uint8_t compression : {0, 1}) {
      SCOPED_TRACE(testing::Message() << planes << " planes" << (compression ? ", ByteRun1" : ", uncompressed"));
      Ilbm f = random_file(planes, std::nullopt, planes * 11 + compression);
      f.compression = compression;
      const std::vector<uint8_t> file = encode(f);
      const std::string path = dir.file("f.iff");
      write_file(path, file);
      const Decoded ours = read(file);
      ASSERT_TRUE(ours.ok) << ours.reason;
      const auto theirs = by_ilbmtoppm(path);
      ASSERT_TRUE(theirs) << "ilbmtoppm could not read it";
      EXPECT_EQ(describe(ours.pixels), describe(*theirs));
    }
  }
}

TEST(Ilbm, IlbmtoppmReadsTheHandMadePaletteAndDeepVariantsAsWeDo) {
  if (!have("ilbmtoppm")) GTEST_SKIP() << "netpbm is not installed (scripts/install-deps.sh)";
  TempDir dir;
  for (const Variant& v : variants()) {
    // Files with a CAMG chunk, PBM and 32 planes are left out; masked and uncompressed files stay
    // in.
    const bool palette = v.file.planes <= 8 && !v.file.camg && v.file.form == "ILBM";
    if (!palette && v.file.planes != 24) continue;
    // ilbmtoppm refuses a pen beyond the CMAP ("color index out of range"); ffmpeg shows it
    // black, as we do.
    if (v.file.cmap && v.file.cmap->size() < (std::size_t{1} << v.file.planes) && palette) continue;
    SCOPED_TRACE(v.name);
    const std::string path = dir.file("f.iff");
    write_file(path, encode(v.file));
    const auto theirs = by_ilbmtoppm(path);
    ASSERT_TRUE(theirs) << "ilbmtoppm could not read it";
    EXPECT_EQ(describe(*theirs), describe(v.expected));
  }
}

TEST(Ilbm, BrokenFilesAreNotPictures) {
  const Ilbm good = palette_file(4);
  auto with = [&](auto change) {
    Ilbm f = good;
    change(f);
    return encode(f);
  };
  // Overwrites bytes of the finished file and leaves its length fields as they were. The 255-plane
  // case needs this: encoding it through with() would make body_of() shift a 64-bit value by more
  // than 63.
  auto patched = [&](std::size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> f = encode(good);
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    return f;
  };
  const std::vector<uint8_t> file = encode(good);
  // BODY is last: its length field sits 8 bytes before it.
  const std::size_t body_at = file.size() - body_of(good).size();

  // A short BODY whose chunk and FORM lengths agree with it.
  std::vector<uint8_t> short_body = file;
  // Six bytes are two packed plane rows, as each row of 2 bytes packs to 3 here. The file shrinks
  // from 164 to 158 bytes, the FORM length becomes 150 and the BODY length 54. With the lengths in
  // agreement, the reader gets as far as unpacking before it finds the data short.
  short_body.resize(file.size() - 6);
  for (auto [at, v] : {std::pair{std::size_t{4}, uint32_t(short_body.size() - 8)},
                       std::pair{body_at - 4, uint32_t(short_body.size() - body_at)}})
    for (int i = 0; i < 4; ++i) short_body[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));

  // A repeat run of 100 where a row (4 planes of 2 bytes) holds 8.
  std::vector<uint8_t> overflow = file;
  overflow[body_at] = static_cast<uint8_t>(257 - 100);

  struct {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;
  } const table[] = {
      {"cut inside BODY", cut(file, file.size() - 3), "not a picture: FORM longer than the file"},
      {"short BODY", short_body, "not a picture: BODY too short"},
      {"a run past the row", overflow, "not a picture: a run overflows a row"},
      {"no CMAP", with([](Ilbm& f) { f.cmap.reset(); }), "not a picture: no CMAP chunk"},
      {"0 planes", with([](Ilbm& f) { f.planes = 0; }), "not a picture: 0 planes"},
      {"9 planes", with([](Ilbm& f) { f.planes = 9; }), "not a picture: 9 planes"},
      {"16 planes", with([](Ilbm& f) { f.planes = 16; }), "not a picture: 16 planes"},
      {"33 planes", with([](Ilbm& f) { f.planes = 33; }), "not a picture: 33 planes"},
      {"255 planes", patched(20 + 8, {255}), "not a picture: 255 planes"},
      {"HAM with 5 planes", with([](Ilbm& f) { f.planes = 5, f.camg = 0x800; }), "not a picture: HAM with 5 planes"},
      {"width 0", patched(20, {0, 0}), "not a picture: a side of 0 (0 x 5)"},
      {"height 0", patched(22, {0, 0}), "not a picture: a side of 0 (7 x 0)"},
      {"compression 2", patched(20 + 10, {2}), "not a picture: unknown compression 2"},
      {"BMHD too short", patched(16, {0, 0, 0, 19}), "not a picture: BMHD too short"},
      {"chunk longer than the FORM", patched(16, {0, 1, 0, 0}), "not a picture: BMHD chunk longer than the FORM"},
      {"FORM longer than the file", patched(4, {0x7F, 0, 0, 0}), "not a picture: FORM longer than the file"},
      {"no BODY", patched(body_at - 8, {'B', 'O', 'D', 'X'}), "not a picture: no BODY chunk"},
      {"no BMHD", patched(12, {'B', 'M', 'H', 'X'}), "not a picture: no BMHD chunk"},
      {"not ILBM", patched(8, {'A', 'C', 'B', 'M'}), "not a picture: IFF ACBM is not a picture"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Decoded d = read(row.file);
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.picture.bitmap);
    EXPECT_EQ(d.reason, row.reason);
  }
}

TEST(Ilbm, EveryCutOfAFileFailsCleanly) {
  for (const Variant& v : variants()) {
    const std::vector<uint8_t> file = encode(v.file);
    // The full size is left out, since that one decodes. Even a cut inside the last small chunk,
    // after a complete BODY, must fail, because the FORM length then points past the end.
    for (std::size_t size = 0; size < file.size(); ++size) {
      const Decoded d = read(cut(file, size));
      if (d.ok) ADD_FAILURE() << v.name << " cut to " << size << " bytes decoded";
    }
  }
}

TEST(Ilbm, HugeDeclaredSizesAreRefusedBeforeAllocating) {
  struct {
    uint32_t width, height, planes;
    std::size_t limit;
    const char* reason;
  } const table[] = {
      {65535, 65535, 24, kDefaultDecodeLimit, "too large: 65535 x 65535"},  // 17 GB decoded
      {7, 5, 8, 139, "too large: 7 x 5"},
      // Within the limit, but a few bytes of BODY cannot unpack to 16000 x 16000 pixels.
      {16000, 16000, 8, kDefaultDecodeLimit, "not a picture: BODY too short"},
  };
  for (const auto& row : table) {
    Ilbm f = palette_file(8);
    f.planes = row.planes;
    std::vector<uint8_t> file = encode(f);
    for (int i = 0; i < 2; ++i) {
      // The size is patched into BMHD after encoding, because encode() would need a value for each
      // of the declared pixels. 16000 is written as 0x3E, 0x80.
      file[20 + i] = static_cast<uint8_t>(row.width >> (8 - 8 * i));
      file[22 + i] = static_cast<uint8_t>(row.height >> (8 - 8 * i));
    }
    const Decoded d = read(file, row.limit);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason, row.reason);
  }
}

TEST(Ilbm, DamagedBytesNeverCrash) {
  // Random damage to every variant; the sanitizer build proves no read past a buffer.
  std::mt19937 rng(2024);
  for (const Variant& v : variants()) {
    const std::vector<uint8_t> file = encode(v.file);
    for (int round = 0; round < 300; ++round) {
      std::vector<uint8_t> damaged = file;
      // Three bytes a round, from a fixed seed, so a failure comes back on the next run. The
      // damage may leave a file that still decodes, so success is accepted, and a refusal only has
      // to give a reason.
      for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
      DecodedPicture picture;
      std::string reason;
      if (!read_ilbm(damaged, &picture, &reason)) {
        EXPECT_FALSE(reason.empty());
      }
    }
  }
}

// Not a check: with PICARELLO_WRITE_FUZZ_SEEDS=<folder> set, writes every variant there as
// seeds for the ILBM fuzz target (fuzz/corpus/ilbm).
TEST(Ilbm, WritesFuzzSeedsWhenAsked) {
  const char* folder = std::getenv("PICARELLO_WRITE_FUZZ_SEEDS");
  if (folder == nullptr) GTEST_SKIP() << "PICARELLO_WRITE_FUZZ_SEEDS is not set";
  int n = 0;
  for (const Variant& v : variants()) {
    std::string name = v.name;
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    // The number keeps names distinct and in the order of variants(): the 24-plane file becomes
    // 11-24-planes.iff.
    write_file(std::string(folder) + "/" + std::to_string(n++) + "-" + name + ".iff", encode(v.file));
  }
}
