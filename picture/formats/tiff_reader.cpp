/*
 * Decodes the first image of a TIFF into opaque 24-bit rows and exports two entry points as a
 * module. decode opens the file through libtiff, checks the sides and picks a path: decode_own for
 * layouts that own_layout accepts, decode_rgba for the rest. Both write to a Target, which hides
 * whether the rows belong to a local bitmap or to a child's sink. Orientation and colour table
 * travel beside the rows as a few bytes, and finish applies them once the rows are complete.
 */
#include "picture/module/tiff_module.h"
#include "picture/formats/tiff_reader.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "picture/sandbox/child_decode.h"
#include "picture/colour.h"
#include "base/stop_request.h"

namespace {

// The file in memory, as libtiff's client procedures see it.
struct Source {
  std::span<const uint8_t> data;
  // Not held below the size: seek_proc may put it past the end, where read_proc returns 0.
  uint64_t at = 0;
};

// Short reads are reported by the return value: with 4 bytes left, a read of 10 copies 4 and
// returns 4.
tmsize_t read_proc(thandle_t h, void* buffer, tmsize_t size) {
  auto* s = static_cast<Source*>(h);
  if (size < 0 || s->at >= s->data.size()) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), s->data.size() - s->at);
  std::memcpy(buffer, s->data.data() + s->at, n);
  s->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }
// Any whence other than SEEK_CUR and SEEK_END counts from the start. The sum is tested before it
// is made, as a wrapped one could land back inside the file.
toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<Source*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->at;
  if (whence == SEEK_END) base = s->data.size();
  // A seek past the end is allowed; the next read gives nothing.
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->at = base + offset;
  return s->at;
}
// Nothing to release: the bytes belong to the caller.
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Source*>(h)->data.size(); }
// Non-zero means handled, which keeps libtiff from calling its global handlers as well.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Null when libtiff cannot open the data. The handle keeps the address of `source`, which must
// outlive it. The allocation cap is the limit plus 16 MiB; the limit is first held to half of
// INT64_MAX so that the sum still fits tmsize_t.
TiffPtr open_tiff(Source* source, std::size_t limit_bytes) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  // No single buffer of libtiff's (a strip, a tile, a tag's values) beyond the limit.
  // (with room for the directories of a file whose picture is small).
  TIFFOpenOptionsSetMaxSingleMemAlloc(
      options, static_cast<tmsize_t>(std::min<std::size_t>(limit_bytes, INT64_MAX / 2) + (std::size_t{16} << 20)));
  // "m": no memory mapping, the procedures above do the reading.
  TIFF* t = TIFFClientOpenExt("picture", "rm", source, read_proc, write_proc, seek_proc, close_proc,
                              size_proc, nullptr, nullptr, options);
  // libtiff has taken what it needs from the options, so they are freed whether or not the open
  // worked.
  TIFFOpenOptionsFree(options);
  return TiffPtr(t);
}

// Where the decoded rows go: a bitmap on this thread, the shared rows of the child.
class Target {
 public:
  virtual ~Target() = default;
  // Called with width x height just before picture, when the path has finished its checks on the
  // layout.
  virtual void identified(uint64_t pixels) = 0;
  // Rows of width x 3 bytes, `*stride` apart; `extra` goes along (see Extra). Null with a
  // reason when there is no room.
  virtual uint8_t* picture(uint32_t width, uint32_t height, std::span<const uint8_t> extra,
                           std::size_t* stride, std::string* reason) = 0;
};

// What goes along with the rows: the orientation (one byte), then the colour table, if
// any, as red, green and blue bytes.
std::vector<uint8_t> extra_of(int orientation, const std::vector<uint8_t>& table) {
  // A 1-bit grey picture gives 1 + 6 bytes; without a table the orientation stands alone.
  std::vector<uint8_t> extra(1 + table.size());
  extra[0] = static_cast<uint8_t>(orientation);
  std::copy(table.begin(), table.end(), extra.begin() + 1);
  return extra;
}

// Takes apart what extra_of put together: the bytes from index 1 on go to cregs, three a colour,
// and byte 0 turns the picture. It has to run after the last row is written, because the decoders
// work in stored order. An empty `extra` counts as orientation 1, which is upright.
bool finish(DecodedPicture* picture, std::span<const uint8_t> extra, std::string* reason) {
  picture->cregs.clear();
  for (std::size_t i = 1; i < extra.size(); ++i) picture->cregs.push_back(gun32(extra[i]));
  return apply_exif_orientation(picture, extra.empty() ? 1 : extra[0], reason);
}

// Returns false so that callers can hand it straight on. A stop leaves the decoding loops by the
// same way as a failed read, so the two are told apart here.
bool damaged(std::string* reason) {
  *reason = stop_requested() ? "stopped" : "damaged data: the TIFF data cannot be read";
  return false;
}

bool unknown(std::string* reason, const std::string& what) {
  *reason = "unknown format: TIFF " + what;
  return false;
}

enum class Kind { Grey, Rgb, Palette, Cmyk, Lab };

// The first image's layout, for our own path.
struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 0, format = SAMPLEFORMAT_UINT;
  uint16_t photometric = 0;
  Kind kind = Kind::Grey;
  // Colour samples a pixel, without alpha or other extras; never above `samples` once own_layout
  // has returned true.
  uint32_t colours = 1;
  bool separate = false, min_is_white = false, signed_lab = false;
  int alpha = -1;  // the sample index of the alpha, -1 for none
  // Has a meaning only when alpha is not -1.
  bool premultiplied = false;
  bool wide = false;  // worked at 16 bits (else 8)
};

// False (with nothing decided) for a layout our own path does not take.
bool own_layout(TIFF* t, Layout* l) {
  uint16_t planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l->bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l->samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l->format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  // This tag has no default in libtiff, so a missing one is guessed from the number of samples.
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l->photometric))
    l->photometric = l->samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  l->separate = planar == PLANARCONFIG_SEPARATE;
  switch (l->photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      l->kind = Kind::Grey, l->colours = 1;
      l->min_is_white = l->photometric == PHOTOMETRIC_MINISWHITE;
      break;
    case PHOTOMETRIC_RGB:
      l->kind = Kind::Rgb, l->colours = 3;
      break;
    case PHOTOMETRIC_YCBCR:
      // libjpeg turns JPEG's YCbCr into RGB; other YCbCr is the RGBA interface's.
      if (compression != COMPRESSION_JPEG || l->separate) return false;
      // Has to be set before any size is asked for: libtiff then reports and delivers three whole
      // samples a pixel, which the size checks and sample indices in decode_own count on.
      if (!TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return false;
      l->kind = Kind::Rgb, l->colours = 3;
      break;
    case PHOTOMETRIC_PALETTE:
      l->kind = Kind::Palette, l->colours = 1;
      break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK) return false;
      l->kind = Kind::Cmyk, l->colours = 4;
      break;
    }
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
      l->kind = Kind::Lab, l->colours = 3;
      // CIELab's a* and b* are two's complement while ICCLab's are already offset; decode_own
      // shifts only the former.
      l->signed_lab = l->photometric == PHOTOMETRIC_CIELAB;
      if (l->bits != 8 && l->bits != 16) return false;
      break;
    default:
      return false;
  }
  // Fewer samples than colours would make decode_own read into the next pixel. The cap of 64 also
  // bounds the number of planes.
  if (l->samples < l->colours || l->samples > 64 || l->bits == 0) return false;
  switch (l->format) {
    case SAMPLEFORMAT_UINT:
      // With 32 bits at most, the products in scaled_sample stay well inside 64 bits.
      if (l->bits > 32) return false;
      break;
    case SAMPLEFORMAT_IEEEFP:
      if ((l->bits != 16 && l->bits != 32 && l->bits != 64) || l->kind == Kind::Palette || l->kind == Kind::Lab)
        return false;
      break;
    default:
      return false;
  }
  // An index of `bits` bits cannot pass the end of a table of 2^bits entries, so the pixel loop
  // needs no range test.
  if (l->kind == Kind::Palette && (l->bits > 16 || l->samples != 1)) return false;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  if (l->samples > l->colours && TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) &&
      extra_count >= 1 && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA)) {
    // Only the first extra sample can be alpha, and it follows the colours: index 1 for grey, 3
    // for RGB, 4 for CMYK. Extras not declared as alpha are skipped and the picture is opaque.
    l->alpha = static_cast<int>(l->colours);
    l->premultiplied = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  // 12-bit and half-float samples are worked at 16 bits, depths of 1 to 8 at 8.
  l->wide = l->bits > 8 || l->format == SAMPLEFORMAT_IEEEFP;
  return true;
}

// One plane's (or the interleaved samples') rows of a band.
struct Plane {
  // Room for one band, overwritten by each read_band.
  std::vector<uint8_t> bytes;
  // Rounded up to whole bytes: 10 samples of 1 bit take 2.
  std::size_t row_bytes = 0;
  uint32_t per_pixel = 1;  // samples a pixel in this plane
};

// Reads rows [y0, y0 + rows) of every plane.
bool read_band(TIFF* t, const Layout& l, uint32_t y0, uint32_t rows, std::vector<Plane>& planes) {
  // y0 must be the first row of a strip or of a row of tiles, because the data lands at the start
  // of each plane's buffer. decode_own keeps to this by stepping in whole bands.
  if (!TIFFIsTiled(t)) {
    for (uint16_t p = 0; p < planes.size(); ++p) {
      const uint32_t strip = TIFFComputeStrip(t, y0, p);
      const tmsize_t want = static_cast<tmsize_t>(planes[p].row_bytes * rows);
      if (strip >= TIFFNumberOfStrips(t) || TIFFReadEncodedStrip(t, strip, planes[p].bytes.data(), want) != want)
        return false;
    }
    return true;
  }
  uint32_t tile_w = 0, tile_h = 0;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tile_w);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &tile_h);
  const tmsize_t tile_size = TIFFTileSize(t);
  // Tiles arrive whole, padding included, so each is decoded to the side and only the part inside
  // the picture is copied.
  std::vector<uint8_t> tile(static_cast<std::size_t>(tile_size));
  for (uint16_t p = 0; p < planes.size(); ++p) {
    Plane& plane = planes[p];
    const uint64_t tile_row = (uint64_t{tile_w} * l.bits * plane.per_pixel + 7) / 8;
    for (uint32_t x = 0; x < l.width; x += tile_w) {
      if (stop_requested()) return false;
      const uint32_t index = TIFFComputeTile(t, x, y0, 0, p);
      if (index >= TIFFNumberOfTiles(t) || TIFFReadEncodedTile(t, index, tile.data(), tile_size) != tile_size)
        return false;
      // Tile widths are multiples of 16, so every tile starts on a byte.
      const uint64_t at = uint64_t{x} * l.bits * plane.per_pixel / 8;
      // Cuts off the padding at the right edge: a width of 100 in 8-bit RGB tiles of 64 copies 192
      // bytes, then 300 - 192 = 108. The loop over `rows` does the same at the bottom.
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(tile_row, plane.row_bytes - at));
      for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(plane.bytes.data() + r * plane.row_bytes + at, tile.data() + r * tile_row, n);
    }
  }
  return true;
}

// Sample i of a row: bits below 8 and odd widths packed from the high bit down, whole bytes
// of 16, 24 and 32 bits in the machine's order (libtiff swaps them so).
uint64_t raw_sample(const uint8_t* row, uint64_t i, uint16_t bits) {
  switch (bits) {
    case 8: return row[i];
    case 16: { uint16_t v; std::memcpy(&v, row + i * 2, 2); return v; }
    case 32: { uint32_t v; std::memcpy(&v, row + i * 4, 4); return v; }
    case 24: { uint32_t v = 0; std::memcpy(&v, row + i * 3, 3); return v; }
    default: break;
  }
  // Gathers the sample bit by bit, across byte borders if need be: sample 1 of 12 bits starts at
  // bit 12, the low half of byte 1, and ends with byte 2.
  uint64_t bit = i * bits, v = 0;
  for (uint16_t k = 0; k < bits; ++k, ++bit) v = v << 1 | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
  return v;
}

// IEEE 754 half precision, exactly.
double half_to_double(uint16_t h) {
  const int exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  double v;
  if (exponent == 0) {
    // Zero and the subnormals, which have no implied leading bit.
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa != 0 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  } else {
    // 1024 puts the implied leading bit back: exponent 15 with mantissa 0 gives 1024 x 2^-10 = 1.
    v = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (h & 0x8000) != 0 ? -v : v;
}

// Sample i scaled to 0..top (255 or 65535), rounded; floating point clamped to 0..1.
uint32_t scaled_sample(const uint8_t* row, uint64_t i, const Layout& l, uint32_t top) {
  if (l.format == SAMPLEFORMAT_IEEEFP) {
    double v;
    if (l.bits == 16) {
      v = half_to_double(static_cast<uint16_t>(raw_sample(row, i, 16)));
    } else if (l.bits == 32) {
      float f;
      std::memcpy(&f, row + i * 4, 4);
      v = f;
    } else {
      std::memcpy(&v, row + i * 8, 8);
    }
    if (!(v > 0)) return 0;  // NaN too
    // Values from 1 up, infinity among them, are cut off before lround, which could not represent
    // them all.
    return v >= 1 ? top : static_cast<uint32_t>(std::lround(v * top));
  }
  // The common depths need no scaling.
  if (l.bits == 8 && top == 255) return row[i];
  if (l.bits == 16 && top == 65535) return static_cast<uint32_t>(raw_sample(row, i, 16));
  const uint64_t v = raw_sample(row, i, l.bits);
  // The largest value of this depth maps to top exactly. Adding half the divisor rounds: 512 of
  // 1023 at top 65535 is 32799.53 and gives 32800.
  const uint64_t max = (uint64_t{1} << l.bits) - 1;
  return static_cast<uint32_t>((v * top * 2 + max) / (max * 2));
}

// The palette's colours in 8 bits: 16-bit entries rounded, or, when no entry passes 255 (old
// writers), taken as 8-bit values already, as libtiff's RGBA interface does.
std::vector<uint8_t> palette_of(TIFF* t, uint16_t bits) {
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) return {};
  const std::size_t n = std::size_t{1} << bits;
  // Decided for the whole table and not for each entry, since small values are ordinary in a
  // 16-bit map: a single entry of 256 or more makes every entry 16-bit.
  bool eight = true;
  for (std::size_t i = 0; i < n; ++i) eight = eight && r[i] < 256 && g[i] < 256 && b[i] < 256;
  std::vector<uint8_t> rgb(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t c[3] = {r[i], g[i], b[i]};
    for (int k = 0; k < 3; ++k)
      rgb[i * 3 + k] = static_cast<uint8_t>(eight ? c[k] : (c[k] + 128u) / 257u);
  }
  return rgb;
}

// Empty without a profile. The bytes stay in libtiff's memory, so the span may be used only while
// the handle is open.
std::span<const uint8_t> icc_of(TIFF* t) {
  uint32_t size = 0;
  void* icc = nullptr;
  if (!TIFFGetField(t, TIFFTAG_ICCPROFILE, &size, &icc) || icc == nullptr) return {};
  return {static_cast<const uint8_t*>(icc), size};
}

// Describes the samples as decode_own leaves them in `work`, not as the file stores them: 12-bit
// grey is Grey16.
ColourLayout colour_layout(const Layout& l) {
  switch (l.kind) {
    case Kind::Grey: return l.wide ? ColourLayout::Grey16 : ColourLayout::Grey8;
    case Kind::Cmyk: return l.wide ? ColourLayout::Cmyk16 : ColourLayout::Cmyk8;
    case Kind::Lab: return l.wide ? ColourLayout::Lab16 : ColourLayout::Lab8;
    default: return l.wide ? ColourLayout::Rgb16 : ColourLayout::Rgb8;
  }
}

// Works a band at a time, a band being a strip or a row of tiles. read_band fills the planes, then
// samples are scaled, inverted if white is the minimum, and blended over paper while still in the
// file's own colours. A failure after target.picture leaves the rows partly filled, so the caller
// must drop them.
bool decode_own(TIFF* t, const Layout& l, int orientation, Target& target, std::string* reason,
                std::size_t limit_bytes) {
  // Separate planes are all read, extras included; interleaved samples share one Plane.
  const uint32_t planes_n = l.separate ? l.samples : 1;
  std::vector<Plane> planes(planes_n);
  uint32_t band_rows = 0;
  if (TIFFIsTiled(t)) {
    uint32_t tile_w = 0;
    if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tile_w) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &band_rows) ||
        tile_w == 0 || tile_w % 16 != 0 || band_rows == 0)
      return damaged(reason);
    // The tile size as read_band will step through it: 64 x 64 in 8-bit RGB is 12288. If libtiff's
    // differed, the copies there would run out of step with the tile or past its buffer.
    const uint64_t expect = (uint64_t{tile_w} * l.bits * (l.separate ? 1 : l.samples) + 7) / 8 * band_rows;
    if (static_cast<uint64_t>(TIFFTileSize64(t)) != expect) return damaged(reason);
  } else {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &band_rows);
    if (band_rows == 0 || band_rows > l.height) band_rows = l.height;
  }
  // A tile may be taller than the picture; the planes need room only for rows inside it.
  band_rows = std::min(band_rows, l.height);
  uint64_t band_bytes = 0;
  for (Plane& p : planes) {
    p.per_pixel = l.separate ? 1 : l.samples;
    p.row_bytes = static_cast<std::size_t>((uint64_t{l.width} * l.bits * p.per_pixel + 7) / 8);
    band_bytes += uint64_t{p.row_bytes} * band_rows;
  }
  // The same agreement for strips, whose rows are found by multiples of row_bytes.
  if (!TIFFIsTiled(t) && static_cast<uint64_t>(TIFFScanlineSize64(t)) != planes[0].row_bytes) return damaged(reason);
  // check_picture_size was given only the sides, but stored samples can be much larger than the
  // result: 1000 x 1000 with four 64-bit samples in one strip needs 32 MB for a picture of 3 MB.
  if (band_bytes > limit_bytes) {
    *reason = "too large: TIFF strips of " + std::to_string(band_bytes) + " bytes";
    return false;
  }
  for (Plane& p : planes) p.bytes.resize(p.row_bytes * band_rows);

  const std::span<const uint8_t> icc = icc_of(t);
  std::vector<uint8_t> palette;
  if (l.kind == Kind::Palette) {
    palette = palette_of(t, l.bits);
    if (palette.empty()) return damaged(reason);
  }
  // A profile that does not fit the layout is left out, and the conversion gets an empty one
  // instead.
  const ColourSource colour{colour_layout(l), profile_fits(icc, colour_layout(l)) ? icc : std::span<const uint8_t>()};
  const ColourConversion conversion(colour);
  const uint32_t top = l.wide ? 65535 : 255;
  const std::size_t sample_bytes = l.wide ? 2 : 1;
  // Colour samples only: alpha is used up by the blending and not stored.
  std::vector<uint8_t> work(std::size_t{l.width} * l.colours * sample_bytes * band_rows);

  std::vector<uint8_t> table;  // the colour table handed on: palettes of up to 256 colours
  if (l.kind == Kind::Palette && l.bits <= 8) table = palette;
  // Entry 0 is the colour of a 0 bit, hence white first when the minimum is white.
  if (l.kind == Kind::Grey && l.bits == 1 && l.alpha < 0)
    table = l.min_is_white ? std::vector<uint8_t>{255, 255, 255, 0, 0, 0} : std::vector<uint8_t>{0, 0, 0, 255, 255, 255};
  std::size_t stride = 0;
  target.identified(uint64_t{l.width} * l.height);
  // Asked for only after the size and palette checks, so a file refused by them takes no picture
  // memory. The rows are filled in stored order, and the orientation goes along for finish.
  uint8_t* rows = target.picture(l.width, l.height, extra_of(orientation, table), &stride, reason);
  if (rows == nullptr) return false;

  // The value of paper: white for light, no ink for CMYK, L* 100 and neutral for Lab.
  auto paper = [&](uint32_t c) -> uint64_t {
    // Without ink every CMYK sample is 0. Neutral a* and b* lie at the middle of the offset range,
    // 128 at 8 bits and 32768 at 16.
    if (l.kind == Kind::Cmyk) return 0;
    return l.kind == Kind::Lab && c > 0 ? (top + 1) / 2 : top;
  };
  for (uint32_t y0 = 0; y0 < l.height; y0 += band_rows) {
    if (stop_requested()) return damaged(reason);
    const uint32_t n = std::min(band_rows, l.height - y0);
    if (!read_band(t, l, y0, n, planes)) return damaged(reason);
    for (uint32_t r = 0; r < n; ++r) {
      // Sample s of pixel x in band row r, wherever it is stored: item x of plane s, or item x *
      // samples + s of the only plane.
      auto at = [&](uint32_t x, uint32_t s, uint32_t scale) {
        const Plane& p = l.separate ? planes[s] : planes[0];
        const uint64_t i = l.separate ? x : uint64_t{x} * l.samples + s;
        return scaled_sample(p.bytes.data() + r * p.row_bytes, i, l, scale);
      };
      // Palette pixels bypass `work` and the blending: their colours are copied straight to the
      // target.
      if (l.kind == Kind::Palette) {
        uint8_t* o = rows + (y0 + r) * stride;
        const uint8_t* row = planes[0].bytes.data() + r * planes[0].row_bytes;
        for (uint32_t x = 0; x < l.width; ++x, o += 3)
          std::memcpy(o, &palette[raw_sample(row, x, l.bits) * 3], 3);
        continue;
      }
      uint8_t* w8 = work.data() + std::size_t{r} * l.width * l.colours * sample_bytes;
      // The same row seen as 16-bit samples, so it is indexed in samples and not bytes; used only
      // when l.wide is set.
      auto* w16 = reinterpret_cast<uint16_t*>(w8);
      for (uint32_t x = 0; x < l.width; ++x) {
        // A picture without alpha counts as fully opaque, which skips the blending below.
        const uint32_t alpha = l.alpha >= 0 ? at(x, static_cast<uint32_t>(l.alpha), top) : top;
        for (uint32_t c = 0; c < l.colours; ++c) {
          uint32_t v;
          if (l.kind == Kind::Lab && l.signed_lab && c > 0) {
            // CIELab stores a* and b* signed; ICC's encoding offsets them by half the range.
            const Plane& p = l.separate ? planes[c] : planes[0];
            const uint64_t i = l.separate ? x : uint64_t{x} * l.samples + c;
            // Flipping the top bit adds half the range: at 8 bits -128 (0x80) becomes 0, 0 becomes
            // 128 and 127 becomes 255. own_layout admits Lab only at 8 or 16 bits, so no scaling
            // is due.
            v = static_cast<uint32_t>(raw_sample(p.bytes.data() + r * p.row_bytes, i, l.bits)) ^ (top + 1) / 2;
          } else {
            v = at(x, c, top);
          }
          // Comes before the blending, which expects 0 to be black. Associated samples run from 0
          // to alpha, so alpha takes the place of full white: 30 under alpha 100 becomes 70.
          if (l.min_is_white) {
            const uint32_t full = l.premultiplied ? alpha : top;
            v = full - std::min(v, full);
          }
          if (alpha != top) {
            // At top 255 and alpha 51, a plain sample of 100 gives (5100 + 52020 + 127) / 255 =
            // 224. The same colour stored associated is 20, and 20 + 255 - 51 is 224 too.
            if (!l.premultiplied || l.kind == Kind::Lab) {
              v = static_cast<uint32_t>((uint64_t{v} * alpha + paper(c) * (top - alpha) + top / 2) / top);
            } else if (l.kind != Kind::Cmyk) {
              // Light was multiplied by alpha: the paper's share is added; ink already shows over paper.
              v = std::min(top, v + top - alpha);
            }
          }
          if (l.wide) {
            w16[std::size_t{x} * l.colours + c] = static_cast<uint16_t>(v);
          } else {
            w8[std::size_t{x} * l.colours + c] = static_cast<uint8_t>(v);
          }
        }
      }
    }
    if (l.kind == Kind::Palette) {
      // A palette's colours are RGB.
      if (profile_fits(icc, ColourLayout::Rgb8))
        convert_to_srgb({ColourLayout::Rgb8, icc}, rows + y0 * stride, stride, rows + y0 * stride, stride, l.width, n);
      continue;
    }
    // What is not Rgb8 is converted band by band from `work` into the target's rows, so the next
    // band may overwrite `work`.
    const std::size_t work_row = std::size_t{l.width} * l.colours * sample_bytes;
    if (colour.layout == ColourLayout::Rgb8) {
      // Converted in place once every row is in, in bands on every thread of the budget.
      for (uint32_t r = 0; r < n; ++r) std::memcpy(rows + (y0 + r) * stride, work.data() + r * work_row, work_row);
    } else {
      conversion.run(work.data(), work_row, rows + y0 * stride, stride, l.width, n);
    }
  }
  if (colour.layout == ColourLayout::Rgb8) conversion.run(rows, stride, rows, stride, l.width, l.height);
  return true;
}

// libtiff's RGBA interface: colours with associated alpha, in the file's own row order.
bool decode_rgba(TIFF* t, uint32_t width, uint32_t height, int orientation, Target& target,
                 std::string* reason) {
  // libtiff expects room for 1024 characters here. Its text is not passed on; the reason is put
  // together from the tags.
  char message[1024] = "";
  if (!TIFFRGBAImageOK(t, message)) {
    uint16_t photometric = 0, bits = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    return unknown(reason, "of photometric interpretation " + std::to_string(photometric) + " at " +
                               std::to_string(bits) + " bits");
  }
  TIFFRGBAImage image{};
  // The 0 asks libtiff to carry on past data it cannot read, whereas decode_own gives up at the
  // first bad strip or tile.
  if (!TIFFRGBAImageBegin(&image, t, 0, message)) return damaged(reason);
  image.req_orientation = image.orientation;  // stored order; the orientation is ours to apply
  // The whole picture at 4 bytes a pixel, held besides the target's rows: this path does not work
  // in bands.
  std::vector<uint32_t> raster(std::size_t{width} * height);
  // Kept in a flag so that TIFFRGBAImageEnd frees the image's memory after a failure too.
  const bool read = TIFFRGBAImageGet(&image, raster.data(), width, height) != 0;
  TIFFRGBAImageEnd(&image);
  if (!read) return damaged(reason);
  const std::span<const uint8_t> icc = icc_of(t);
  std::size_t stride = 0;
  target.identified(uint64_t{width} * height);
  uint8_t* rows = target.picture(width, height, extra_of(orientation, {}), &stride, reason);
  if (rows == nullptr) return false;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* o = rows + y * stride;
    const uint32_t* in = raster.data() + std::size_t{y} * width;
    for (uint32_t x = 0; x < width; ++x, o += 3) {
      // The colours are already multiplied by alpha, so only white's share is added: 20 at alpha
      // 51 gives 20 + 204 = 224, and an opaque pixel stays as it is.
      const uint32_t p = in[x], a = TIFFGetA(p);
      o[0] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetR(p) + 255 - a));
      o[1] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetG(p) + 255 - a));
      o[2] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetB(p) + 255 - a));
    }
  }
  if (profile_fits(icc, ColourLayout::Rgb8))
    convert_to_srgb({ColourLayout::Rgb8, icc}, rows, stride, rows, stride, width, height);
  return true;
}

bool decode(std::span<const uint8_t> data, Target& target, std::string* reason, std::size_t limit_bytes) {
  // Must outlive the handle, and does, as locals are destroyed in reverse order.
  Source source{data};
  const TiffPtr t = open_tiff(&source, limit_bytes);
  if (!t) {
    *reason = "damaged data: the TIFF data cannot be read";
    return false;
  }
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &height)) {
    *reason = "damaged data: a TIFF without its sides";
    return false;
  }
  // Comes before either path, since both size their buffers from these sides.
  if (!check_picture_size(width, height, limit_bytes, reason)) return false;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_ORIENTATION, &orientation);
  // extra_of keeps a single byte, in which 300 would turn into 44; values outside 1 to 8 count as
  // upright instead.
  if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
  Layout l;
  l.width = width, l.height = height;
  // After a false return l may be half filled, so decode_rgba is given the plain sides and not the
  // layout.
  if (own_layout(t.get(), &l)) return decode_own(t.get(), l, orientation, target, reason, limit_bytes);
  return decode_rgba(t.get(), width, height, orientation, target, reason);
}

class BitmapTarget final : public Target {
 public:
  explicit BitmapTarget(DecodedPicture* picture) : picture_(picture) {}
  void identified(uint64_t) override {}
  uint8_t* picture(uint32_t width, uint32_t height, std::span<const uint8_t> extra, std::size_t* stride,
                   std::string* reason) override {
    if (!alloc_picture(picture_, width, height, reason)) return nullptr;
    // Copied because the span refers to a temporary of the decoder, while decode_here needs the
    // bytes after decode has returned.
    extra_.assign(extra.begin(), extra.end());
    *stride = picture_->bitmap->bytes_per_row;
    // Rows are reached from here by the bitmap's own stride, which need not be width x 3.
    return picture_->bitmap->row(0);
  }
  const std::vector<uint8_t>& extra() const { return extra_; }

 private:
  DecodedPicture* picture_;
  std::vector<uint8_t> extra_;
};

// Passes everything on to the sink, whose rows are taken as packed, with no padding between them.
// It holds only a reference, so the sink must outlive it.
class ChildTarget final : public Target {
 public:
  explicit ChildTarget(ChildSink& sink) : sink_(sink) {}
  void identified(uint64_t pixels) override { sink_.identified(pixels); }
  uint8_t* picture(uint32_t width, uint32_t height, std::span<const uint8_t> extra, std::size_t* stride,
                   std::string* reason) override {
    *stride = std::size_t{width} * 3;
    return sink_.picture(width, height, extra, reason);
  }

 private:
  ChildSink& sink_;
};

// Decodes in the calling thread. finish runs only after decode has succeeded, and *out is replaced
// only after both.
bool decode_here(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                 std::size_t limit_bytes) {
  DecodedPicture result;
  BitmapTarget target(&result);
  if (!decode(data, target, reason, limit_bytes) || !finish(&result, target.extra(), reason)) return false;
  *out = std::move(result);
  return true;
}

// Runs the same decode inside the function given to decode_in_child. That function captures
// nothing and works only with its arguments. Orientation and table come back in outcome.extra, so
// finish runs on this side, and only if child_made_picture accepts the outcome.
bool read_in_child(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                   std::size_t limit_bytes) {
  DecodedPicture result;
  const ChildOutcome outcome = decode_in_child(
      [](std::span<const uint8_t> file, ChildSink& sink, std::string* why, std::size_t limit) {
        ChildTarget target(sink);
        return decode(file, target, why, limit) ? 1 : 0;
      },
      data, &result, reason, limit_bytes);
  if (!child_made_picture(outcome, result,
                          {"damaged data: the TIFF data cannot be read",
                           "damaged data: the TIFF data is broken",
                           "damaged data: the TIFF file takes too long to decode"},
                          reason) ||
      !finish(&result, outcome.extra, reason)) {
    return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace

// C linkage keeps the symbol's name plain, so that it can be looked up in a loaded library. A
// caller built for another ABI number gets null and not a table it would misread.
extern "C" __attribute__((visibility("default"))) const TiffModule* picarello_tiff_module(uint32_t abi) {
  // The two functions have the same signature, so swapping them would still compile; their order
  // must follow the fields of TiffModule. Being static, the table stays valid after the return.
  static const TiffModule module{kTiffModuleAbi, sizeof(TiffModule), &read_in_child, &decode_here};
  return abi == kTiffModuleAbi ? &module : nullptr;
}
