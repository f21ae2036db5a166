/*
 * Decodes the flattened composite of a PSD or PSB file into a 24-bit picture; the layers
 * themselves are only searched for a sign of transparency. decode_psd checks the header, steps
 * over three length-prefixed sections, and works out where each channel's rows begin, since the
 * channels are stored one after another. It then gathers one row of all needed channels at a time,
 * puts it over white where required, and writes it out through a colour conversion, directly or
 * through the palette. The per-channel read positions are shared state that moves with every row,
 * so rows must be read in order from the top.
 */
#include "picture/formats/psd_reader.h"

#include <cstring>
#include <vector>

#include "base/stop_request.h"
#include "picture/colour.h"

namespace {

constexpr std::size_t kHeaderBytes = 26;
// 256 reds, then 256 greens, then 256 blues.
constexpr std::size_t kPaletteBytes = 768;

uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
// Length fields are 4 bytes wide, or 8 in certain places of a PSB; any width other than 8 is read
// as 4.
uint64_t be_n(const uint8_t* p, std::size_t bytes) { return bytes == 8 ? be64(p) : be32(p); }

enum class Mode { Bitmap, Grey, Indexed, Rgb, Cmyk };

// Like unknown below, returns false so that a caller can set the reason and refuse in one
// statement. This one is for files that contradict themselves or end early, the other for valid
// variants that are not decoded.
bool damaged(std::string* reason, const std::string& why) {
  *reason = "damaged data: " + why;
  return false;
}

bool unknown(std::string* reason, const std::string& what) {
  *reason = "unknown format: " + what;
  return false;
}

// A section announced by a length field of `bytes` bytes at *pos; false when either runs
// past the end of `d`.
bool take_section(std::span<const uint8_t> d, std::size_t* pos, std::size_t bytes, std::span<const uint8_t>* body) {
  // Sizes are compared by subtraction, never by adding a length from the file to *pos, which could
  // wrap. On failure *pos may already have moved past the length field, so the caller has to give
  // up.
  if (*pos > d.size() || d.size() - *pos < bytes) return false;
  const uint64_t length = be_n(d.data() + *pos, bytes);
  *pos += bytes;
  if (length > d.size() - *pos) return false;
  *body = d.subspan(*pos, static_cast<std::size_t>(length));
  *pos += static_cast<std::size_t>(length);
  return true;
}

// PackBits with -128 as no operation: exactly out.size() bytes from `in`.
bool unpack_row(std::span<const uint8_t> in, std::span<uint8_t> out) {
  std::size_t p = 0, o = 0;
  while (o < out.size()) {
    if (p >= in.size()) return false;
    const auto n = static_cast<int8_t>(in[p++]);
    // A no-op still uses up its input byte, so a run of them ends when the input does.
    if (n == -128) continue;
    if (n >= 0) {
      // A header of 0 to 127 is followed by that many bytes plus one, copied as they are.
      const std::size_t count = static_cast<std::size_t>(n) + 1;
      if (count > out.size() - o || count > in.size() - p) return false;
      std::memcpy(out.data() + o, in.data() + p, count);
      p += count;
      o += count;
    } else {
      // A negative header repeats the next byte 1 - n times: 0xFD is -3 and gives 4 copies. A run
      // that would pass the end of the row is refused, not clipped.
      const std::size_t count = static_cast<std::size_t>(1 - n);
      if (count > out.size() - o || p >= in.size()) return false;
      std::memset(out.data() + o, in[p++], count);
      o += count;
    }
  }
  // Input left over once the row is full is ignored.
  return true;
}

// The ICC profile among the image resources (ID 1039), or none.
std::span<const uint8_t> icc_profile(std::span<const uint8_t> r) {
  for (std::size_t pos = 0; r.size() - pos >= 12 && std::memcmp(&r[pos], "8BIM", 4) == 0;) {
    const uint32_t id = be16(&r[pos + 4]);
    // The length byte counts as part of the padded name: an empty name takes 2 bytes, one of 3
    // letters takes 4 and one of 4 letters takes 6.
    pos += 6 + ((r[pos + 6] + 2u) & ~1u);  // the Pascal name, padded to an even length
    if (r.size() < pos || r.size() - pos < 4) return {};
    const uint32_t size = be32(&r[pos]);
    pos += 4;
    if (size > r.size() - pos) return {};
    if (id == 1039) return r.subspan(pos, size);
    pos += size + (size & 1);
  }
  return {};
}

// Whether the composite has transparency: a negative layer count, in the layer info or,
// when that is empty, in the Lr16 or Lr32 block that 16- and 32-bit files keep it in.
bool composite_has_alpha(std::span<const uint8_t> l, bool psb) {
  const std::size_t length_bytes = psb ? 8 : 4;
  if (l.size() < length_bytes) return false;
  const uint64_t info = be_n(l.data(), length_bytes);
  // The layer count is the first 16-bit value of the layer info, and its sign is the flag. A
  // length below 2 leaves no room for a count, so the search goes on behind it.
  if (info >= 2 && l.size() - length_bytes >= 2) return static_cast<int16_t>(be16(&l[length_bytes])) < 0;
  if (info > l.size() - length_bytes) return false;
  std::size_t pos = length_bytes + static_cast<std::size_t>(info);
  if (l.size() - pos < 4) return false;
  // The global layer mask section lies between the layer info and the tagged blocks and has to be
  // skipped by its own length.
  const uint32_t mask = be32(&l[pos]);
  if (mask > l.size() - pos - 4) return false;
  pos += 4 + mask;
  while (l.size() - pos >= 12 && (std::memcmp(&l[pos], "8BIM", 4) == 0 || std::memcmp(&l[pos], "8B64", 4) == 0)) {
    const bool counted = std::memcmp(&l[pos + 4], "Lr16", 4) == 0 || std::memcmp(&l[pos + 4], "Lr32", 4) == 0;
    // In PSB these blocks' lengths take 8 bytes.
    const std::size_t n = psb && counted ? 8 : 4;
    // The loop condition only guarantees a 4-byte length after the signature and key; an 8-byte
    // one needs this further check.
    if (l.size() - pos - 8 < n) return false;
    const uint64_t size = be_n(&l[pos + 8], n);
    pos += 8 + n;
    if (size > l.size() - pos) return false;
    // The block is the layer info itself, its length the block's.
    if (counted) return size >= 2 && static_cast<int16_t>(be16(&l[pos])) < 0;
    pos += static_cast<std::size_t>(size);
  }
  return false;
}

}  // namespace

bool looks_like_psd(std::span<const uint8_t> d) { return d.size() >= 4 && std::memcmp(d.data(), "8BPS", 4) == 0; }

bool decode_psd(std::span<const uint8_t> d, DecodedPicture* out, std::string* reason, std::size_t limit_bytes) {
  if (d.size() < kHeaderBytes || !looks_like_psd(d)) return damaged(reason, "PSD header cut short");
  const uint32_t version = be16(&d[4]);
  if (version != 1 && version != 2) return unknown(reason, "PSD version " + std::to_string(version));
  const bool psb = version == 2;
  const uint32_t channels = be16(&d[12]);
  // Height comes before width in the header.
  const uint32_t height = be32(&d[14]), width = be32(&d[18]);
  const uint32_t depth = be16(&d[22]), colour_mode = be16(&d[24]);

  Mode mode;
  // The number of channels that carry colour; further channels are alpha or extras, and at most
  // the first of them is read.
  uint32_t colours = 1;
  switch (colour_mode) {
    case 0: mode = Mode::Bitmap; break;
    case 1:
    case 8: mode = Mode::Grey; break;  // duotone: the composite holds the grey values
    case 2: mode = Mode::Indexed; break;
    case 3: mode = Mode::Rgb; colours = 3; break;
    case 4: mode = Mode::Cmyk; colours = 4; break;
    default: return unknown(reason, "PSD colour mode " + std::to_string(colour_mode));
  }
  // Bitmap must have 1 bit per channel and indexed 8; the other modes take 8 or 16.
  if (mode == Mode::Bitmap ? depth != 1 : mode == Mode::Indexed ? depth != 8 : depth != 8 && depth != 16)
    return unknown(reason, "PSD with " + std::to_string(depth) + "-bit channels in colour mode " + std::to_string(colour_mode));
  if (channels < colours || channels > 56) return damaged(reason, "PSD with " + std::to_string(channels) + " channels");
  if (!check_picture_size(width, height, limit_bytes, reason)) return false;

  std::size_t pos = kHeaderBytes;
  std::span<const uint8_t> colour_data, resources, layers;
  if (!take_section(d, &pos, 4, &colour_data)) return damaged(reason, "PSD colour mode data cut short");
  if (mode == Mode::Indexed && colour_data.size() < kPaletteBytes) return damaged(reason, "PSD colour table cut short");
  if (!take_section(d, &pos, 4, &resources)) return damaged(reason, "PSD image resources cut short");
  // Of the three sections, only this one has a wider length field in PSB.
  if (!take_section(d, &pos, psb ? 8 : 4, &layers)) return damaged(reason, "PSD layer section cut short");

  if (d.size() - pos < 2) return damaged(reason, "PSD image data missing");
  const uint32_t compression = be16(&d[pos]);
  pos += 2;
  if (compression == 2 || compression == 3) return unknown(reason, "PSD with ZIP-compressed image data");
  if (compression > 1) return damaged(reason, "PSD compression " + std::to_string(compression));

  // Rows are padded to whole bytes: a bitmap 10 pixels wide takes 2 bytes.
  const std::size_t row_bytes = (std::size_t{width} * depth + 7) / 8;
  const uint64_t rows = uint64_t{channels} * height;
  const uint64_t all_bytes = rows * row_bytes;
  std::vector<std::size_t> plane(colours);  // where each colour channel's next row starts
  std::vector<uint32_t> counts;          // packed length of every row, channel by channel
  if (compression == 0) {
    if (all_bytes > d.size() - pos) return damaged(reason, "PSD image data cut short");
    for (uint32_t c = 0; c < colours; ++c) plane[c] = pos + std::size_t{c} * height * row_bytes;
  } else {
    // The table of packed row lengths covers every channel, including those that are not decoded,
    // and stands before all the packed data.
    const std::size_t count_bytes = psb ? 4 : 2;
    if (rows * count_bytes > d.size() - pos) return damaged(reason, "PSD image data cut short");
    counts.resize(static_cast<std::size_t>(rows));
    uint64_t packed = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const uint8_t* p = d.data() + pos + i * count_bytes;
      counts[i] = psb ? be32(p) : be16(p);
      // At the first row of each colour channel, the bytes counted so far are that channel's
      // offset. It is relative to the packed data until the loop below adds pos, which is known
      // only after the table.
      if (i % height == 0 && i / height < colours) plane[i / height] = static_cast<std::size_t>(packed);
      packed += counts[i];
    }
    pos += counts.size() * count_bytes;
    // PackBits makes at most 128 bytes of every 2.
    if (packed > d.size() - pos || packed * 64 < all_bytes) return damaged(reason, "PSD image data cut short");
    for (std::size_t& p : plane) p += pos;
  }

  std::vector<uint8_t> palette;
  if (mode == Mode::Indexed) palette.assign(colour_data.begin(), colour_data.begin() + kPaletteBytes);

  // The alpha of a composite with transparency is the first channel after the colours.
  const bool transparent = (mode == Mode::Grey || mode == Mode::Rgb || mode == Mode::Cmyk) &&
                           channels > colours && composite_has_alpha(layers, psb);
  const uint32_t read = colours + (transparent ? 1 : 0);
  if (transparent) {
    if (compression == 0) {
      plane.push_back(plane[0] + std::size_t{colours} * height * row_bytes);
    } else {
      uint64_t before = 0;
      // Only the colour channels' offsets were noted above, so the alpha channel's start is found
      // by adding up the packed lengths of all rows before it.
      for (std::size_t i = 0; i < std::size_t{colours} * height; ++i) before += counts[i];
      plane.push_back(plane[0] + static_cast<std::size_t>(before));
    }
  }
  const std::span<const uint8_t> icc = icc_profile(resources);
  const bool wide_samples = depth == 16;
  const ColourLayout layout = mode == Mode::Cmyk ? (wide_samples ? ColourLayout::Cmyk16 : ColourLayout::Cmyk8)
                              : mode == Mode::Rgb ? (wide_samples ? ColourLayout::Rgb16 : ColourLayout::Rgb8)
                                                  : (wide_samples ? ColourLayout::Grey16 : ColourLayout::Grey8);
  // Indexed and bitmap pictures never use an embedded profile.
  const bool fits = (mode == Mode::Grey || mode == Mode::Rgb || mode == Mode::Cmyk) && profile_fits(icc, layout);
  // CMYK always goes through a profile (its own, else the press profile); RGB and grey
  // through theirs when they have one. PSD stores inks inverted (255 is none).
  const bool managed = mode == Mode::Cmyk || fits;
  const ColourConversion conversion({layout, fits ? icc : std::span<const uint8_t>(), mode == Mode::Cmyk});

  std::vector<uint8_t> row(std::size_t{read} * row_bytes);
  // Kept so that the scan for matting can be undone before the real decode.
  const std::vector<std::size_t> start = plane;
  // Fills row with line y of each channel read, one channel after another, and moves each plane
  // on. The argument only selects the packed lengths; the data come from wherever plane stands, so
  // calls must go y = 0, 1, 2 and so on.
  auto next_row = [&](uint32_t y) {
    for (uint32_t c = 0; c < read; ++c) {
      const std::span<uint8_t> into(row.data() + c * row_bytes, row_bytes);
      if (compression == 0) {
        std::memcpy(into.data(), d.data() + plane[c], row_bytes);
        plane[c] += row_bytes;
      } else {
        const uint32_t n = counts[std::size_t{c} * height + y];
        if (!unpack_row(d.subspan(plane[c], n), into)) return false;
        plane[c] += n;
      }
    }
    return true;
  };
  // Brings a sample to the 16-bit scale. Multiplying by 257 maps 0 to 255 onto 0 to 65535 exactly,
  // so 128 becomes 32896. Not for 1-bit rows, which are read bit by bit further down.
  auto wide = [&](uint32_t c, uint32_t x) -> uint32_t {
    const uint8_t* s = row.data() + c * row_bytes;
    return depth == 8 ? s[x] * 257u : be16(s + std::size_t{x} * 2);
  };

  // Photoshop stores the composite matted against white, so that it shows right where alpha
  // is not understood: then every colour sample is at least white's share (1 - alpha).
  // Other writers store the colours as they are, and those are put over white here.
  bool matted = true;
  if (transparent) {
    for (uint32_t y = 0; y < height && matted; ++y) {
      if (!next_row(y)) return damaged(reason, "a PSD row does not unpack to its length");
      for (uint32_t x = 0; x < width && matted; ++x) {
        const uint32_t white_share = 65535 - wide(colours, x);
        // The slack of 257 is one 8-bit step, for rounding by the writer. With an 8-bit alpha of
        // 128, white's share is 127, so a sample of 126 still passes while 125 shows the colours
        // are not matted and ends the scan.
        for (uint32_t c = 0; c < colours && matted; ++c) matted = wide(c, x) + 257 >= white_share;
      }
    }
    // The scan moved the planes, perhaps only part of the way down; decoding has to start again
    // from the first row.
    plane = start;
  }

  DecodedPicture result;
  if (!alloc_picture(&result, width, height, reason)) return false;
  std::vector<uint16_t> work(std::size_t{width} * colours);
  std::vector<uint8_t> work8(wide_samples ? 0 : std::size_t{width} * colours);
  for (uint32_t y = 0; y < height; ++y) {
    if (stop_requested()) {
      *reason = "stopped";
      return false;
    }
    if (!next_row(y)) return damaged(reason, "a PSD row does not unpack to its length");
    uint8_t* o = result.bitmap->row(y);
    if (mode == Mode::Grey || mode == Mode::Rgb || mode == Mode::Cmyk) {
      for (uint32_t x = 0; x < width; ++x) {
        // Full alpha makes the formula below return v unchanged, so opaque and already matted
        // pictures share this path. At alpha 0 it gives 65535, which is white, and no ink for the
        // inverted CMYK samples.
        const uint32_t alpha = transparent && !matted ? wide(colours, x) : 65535;
        for (uint32_t c = 0; c < colours; ++c) {
          const uint64_t v = wide(c, x);
          work[std::size_t{x} * colours + c] =
              static_cast<uint16_t>((v * alpha + uint64_t{65535} * (65535 - alpha) + 32767) / 65535);
        }
      }
      if (managed && wide_samples) {
        conversion.run(reinterpret_cast<const uint8_t*>(work.data()), 0, o, 0, width, 1);
      } else if (managed) {
        // Rounding to nearest undoes the widening exactly: a sample s held as s * 257 comes back
        // as s.
        for (std::size_t i = 0; i < work8.size(); ++i) work8[i] = static_cast<uint8_t>((work[i] + 128u) / 257u);
        conversion.run(work8.data(), 0, o, 0, width, 1);
      } else {
        // 16-bit samples to 8 as v / 257, truncated, as ImageMagick reads them; 8-bit ones
        // (put over white at 16 bits) rounded back.
        const uint32_t half = wide_samples ? 0 : 128;
        // Grey has a single value per pixel, which is repeated for all three output bytes.
        for (uint32_t x = 0; x < width; ++x, o += 3) {
          const uint16_t* v = &work[std::size_t{x} * colours];
          o[0] = static_cast<uint8_t>((v[0] + half) / 257);
          o[1] = static_cast<uint8_t>((v[colours == 3 ? 1 : 0] + half) / 257);
          o[2] = static_cast<uint8_t>((v[colours == 3 ? 2 : 0] + half) / 257);
        }
      }
      continue;
    }
    for (uint32_t x = 0; x < width; ++x, o += 3) {
      uint8_t r, g, b;
      if (mode == Mode::Bitmap) {
        // The leftmost pixel is the highest bit, and a set bit is black: pixel 10 is bit 5 of the
        // second byte.
        r = g = b = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
      } else {
        const uint8_t i = row[x];
        r = palette[i], g = palette[256 + i], b = palette[512 + i];
      }
      o[0] = r, o[1] = g, o[2] = b;
    }
  }
  if (mode == Mode::Indexed) {
    for (uint32_t i = 0; i < 256; ++i)
      result.cregs.insert(result.cregs.end(), {gun32(palette[i]), gun32(palette[256 + i]), gun32(palette[512 + i])});
  } else if (mode == Mode::Bitmap) {
    // Two entries in the order of the bit values: 0 is white, 1 is black.
    result.cregs = {gun32(255), gun32(255), gun32(255), 0, 0, 0};
  }
  *out = std::move(result);
  // The caller's record is assigned only at this point, so a refusal on the way leaves it as it
  // was.
  return true;
}
