/*
 * Turns a strip-based TIFF of grey plus alpha into opaque 24-bit rows, with libtiff reading the
 * caller's bytes through a small cursor. The entry function opens the file, tests its layout,
 * checks the size, reads every strip into one buffer and only then blends pixel by pixel. A file
 * that fails either of the first two steps is NotOne; a later failure is Refused. The picture is
 * built in a local and moved to the caller at the end, so a failure leaves *out as it was.
 */
#include "picture/formats/tiff_grey_alpha.h"

#include <tiffio.h>

#include "base/stop_request.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The file in memory, as libtiff's client procedures see it.
struct Source {
  std::span<const uint8_t> data;
  uint64_t at = 0;
};

// Copies at most what is left and moves the cursor by that much: 10 bytes wanted with 4 left
// returns 4. The cursor is compared with the size first, because seek_proc may have put it past
// the end and the subtraction would then wrap.
tmsize_t read_proc(thandle_t h, void* buffer, tmsize_t size) {
  auto* s = static_cast<Source*>(h);
  if (size < 0 || s->at >= s->data.size()) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), s->data.size() - s->at);
  std::memcpy(buffer, s->data.data() + s->at, n);
  s->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }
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
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Source*>(h)->data.size(); }
// A non-zero return tells libtiff that the message is dealt with, so its global handlers stay
// silent.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Null for anything without a classic TIFF header, so other files never reach libtiff. The handle
// keeps the address of `source`, which must outlive it.
TiffPtr open_tiff(Source* source) {
  const std::span<const uint8_t> d = source->data;
  if (d.size() < 8 || !((d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) ||
                        (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42)))
    return nullptr;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  // "m": no memory mapping, the procedures above do the reading.
  TIFF* t = TIFFClientOpenExt("picture", "rm", source, read_proc, write_proc, seek_proc, close_proc,
                              size_proc, nullptr, nullptr, options);
  TIFFOpenOptionsFree(options);
  return TiffPtr(t);
}

struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0;
  bool separate = false, premultiplied = false, min_is_white = false;
};

// *l may be half filled when this returns false, so it counts only after true. `extra` points into
// libtiff's own memory and is read only once the count is known to be 1.
bool grey_alpha_layout(TIFF* t, Layout* l) {
  uint16_t photometric = 0, samples = 0, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  if (TIFFIsTiled(t) || !TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) ||
      (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE) ||
      !TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples) || samples != 2 ||
      !TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l->bits) || (l->bits != 8 && l->bits != 16) ||
      !TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format) || format != SAMPLEFORMAT_UINT ||
      !TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar) ||
      !TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) || extra_count != 1 ||
      (extra[0] != EXTRASAMPLE_ASSOCALPHA && extra[0] != EXTRASAMPLE_UNASSALPHA) ||
      !TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l->width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l->height))
    return false;
  l->separate = planar == PLANARCONFIG_SEPARATE;
  l->premultiplied = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  l->min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
  return true;
}

// A read given up for a stop request is not damaged data.
GreyAlphaTiff refused(std::string* reason) {
  *reason = stop_requested() ? "stopped" : "damaged data: TIFF pixels cannot be read";
  return GreyAlphaTiff::Refused;
}

// Every strip of one plane (or of the interleaved samples) into rows of row_bytes.
bool read_strips(TIFF* t, const Layout& l, uint16_t sample, uint64_t row_bytes, uint8_t* out) {
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // Both 0 and a value above the height mean one strip for the whole picture. Left as it is, 0
  // would keep the loop below on the same row for ever.
  if (rows_per_strip == 0 || rows_per_strip > l.height) rows_per_strip = l.height;
  for (uint32_t row = 0; row < l.height; row += rows_per_strip) {
    if (stop_requested()) return false;
    // The last strip may be shorter: 100 rows in strips of 64 ask for 64, then 36.
    const uint32_t rows = std::min(rows_per_strip, l.height - row);
    const tmsize_t want = static_cast<tmsize_t>(row_bytes * rows);
    const uint32_t strip = TIFFComputeStrip(t, row, sample);
    if (strip >= TIFFNumberOfStrips(t) || TIFFReadEncodedStrip(t, strip, out + row_bytes * row, want) != want)
      return false;
  }
  return true;
}

}  // namespace

GreyAlphaTiff read_grey_alpha_tiff(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                                   std::size_t limit_bytes) {
  // Declared before the handle and so destroyed after it: libtiff uses this address until
  // TIFFClose.
  Source source{data};
  const TiffPtr t = open_tiff(&source);
  Layout l;
  if (!t || !grey_alpha_layout(t.get(), &l)) return GreyAlphaTiff::NotOne;
  if (!check_picture_size(l.width, l.height, limit_bytes, reason)) return GreyAlphaTiff::Refused;
  const uint64_t sample_bytes = l.bits / 8;
  const uint64_t plane_row = uint64_t{l.width} * sample_bytes;
  const uint64_t row_bytes = l.separate ? plane_row : 2 * plane_row;
  // libtiff's row size must agree with the one worked out from the layout, since read_strips
  // places each strip by row_bytes.
  if (static_cast<uint64_t>(TIFFScanlineSize64(t.get())) != row_bytes) return refused(reason);
  // At most 4 bytes a pixel, which check_picture_size has allowed.
  std::vector<uint8_t> samples(2 * plane_row * l.height);
  // Separate planes lie one behind the other: for 10 x 4 pixels of 8 bits the alpha starts at byte
  // 40. Interleaved samples fill the same 80 bytes in pairs.
  if (l.separate) {
    if (!read_strips(t.get(), l, 0, plane_row, samples.data()) ||
        !read_strips(t.get(), l, 1, plane_row, samples.data() + plane_row * l.height))
      return refused(reason);
  } else if (!read_strips(t.get(), l, 0, row_bytes, samples.data())) {
    return refused(reason);
  }

  DecodedPicture result;
  if (!alloc_picture(&result, l.width, l.height, reason)) return GreyAlphaTiff::Refused;
  // libtiff hands 16-bit samples over in the machine's order.
  auto sample_at = [&](uint64_t index) -> uint32_t {
    if (l.bits == 8) return samples[index];
    uint16_t v;
    std::memcpy(&v, &samples[index * 2], 2);
    return v;
  };
  const uint32_t top = l.bits == 8 ? 255 : 65535;
  // 65535 / 255 is 257, and adding 128 first rounds: 128 gives 0, 129 gives 1, 65535 gives 255.
  auto to8 = [&](uint32_t v) { return static_cast<uint8_t>(l.bits == 8 ? v : (v + 128) / 257); };
  for (uint32_t y = 0; y < l.height; ++y) {
    if (stop_requested()) return refused(reason);
    uint8_t* o = result.bitmap->row(y);
    for (uint32_t x = 0; x < l.width; ++x, o += 3) {
      const uint64_t pixel = uint64_t{y} * l.width + x;
      const uint64_t plane = uint64_t{l.width} * l.height;
      uint32_t grey = l.separate ? sample_at(pixel) : sample_at(2 * pixel);
      const uint32_t alpha = l.separate ? sample_at(plane + pixel) : sample_at(2 * pixel + 1);
      // Inverts so that 0 is black. With associated alpha, white is worth alpha and not the full
      // range: 30 under alpha 100 becomes 70. The min keeps a larger grey from wrapping below
      // zero.
      if (l.min_is_white) grey = (l.premultiplied ? alpha : top) - std::min(grey, l.premultiplied ? alpha : top);
      const uint8_t a = to8(alpha);
      // Associated grey already carries its share of alpha, so only the white is added: 70 at
      // alpha 100 gives 70 + 155 = 225. The cap catches a grey larger than its alpha.
      const uint8_t g = l.premultiplied ? static_cast<uint8_t>(std::min(255, to8(grey) + 255 - a))
                                        : over_white(to8(grey), a);
      o[0] = o[1] = o[2] = g;
    }
  }
  // The orientation tag means what EXIF's does.
  uint16_t orientation = ORIENTATION_TOPLEFT;
  // Read and applied last, because the loop above fills the bitmap in stored order.
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_ORIENTATION, &orientation);
  if (!apply_exif_orientation(&result, orientation, reason)) return GreyAlphaTiff::Refused;
  *out = std::move(result);
  return GreyAlphaTiff::Decoded;
}
