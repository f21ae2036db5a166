#include "picture/formats/psd_reader.h"

#include <cstring>
#include <vector>

#include "base/stop_request.h"

namespace {

constexpr std::size_t kHeaderBytes = 26;
constexpr std::size_t kPaletteBytes = 768;

uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
uint64_t be_n(const uint8_t* p, std::size_t bytes) { return bytes == 8 ? be64(p) : be32(p); }

enum class Mode { Bitmap, Grey, Indexed, Rgb, Cmyk };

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
    if (n == -128) continue;
    if (n >= 0) {
      const std::size_t count = static_cast<std::size_t>(n) + 1;
      if (count > out.size() - o || count > in.size() - p) return false;
      std::memcpy(out.data() + o, in.data() + p, count);
      p += count;
      o += count;
    } else {
      const std::size_t count = static_cast<std::size_t>(1 - n);
      if (count > out.size() - o || p >= in.size()) return false;
      std::memset(out.data() + o, in[p++], count);
      o += count;
    }
  }
  return true;
}

}  // namespace

bool looks_like_psd(std::span<const uint8_t> d) { return d.size() >= 4 && std::memcmp(d.data(), "8BPS", 4) == 0; }

bool decode_psd(std::span<const uint8_t> d, DecodedPicture* out, std::string* reason, std::size_t limit_bytes) {
  if (d.size() < kHeaderBytes || !looks_like_psd(d)) return damaged(reason, "PSD header cut short");
  const uint32_t version = be16(&d[4]);
  if (version != 1 && version != 2) return unknown(reason, "PSD version " + std::to_string(version));
  const bool psb = version == 2;
  const uint32_t channels = be16(&d[12]);
  const uint32_t height = be32(&d[14]), width = be32(&d[18]);
  const uint32_t depth = be16(&d[22]), colour_mode = be16(&d[24]);

  Mode mode;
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
  if (mode == Mode::Bitmap ? depth != 1 : mode == Mode::Indexed ? depth != 8 : depth != 8 && depth != 16)
    return unknown(reason, "PSD with " + std::to_string(depth) + "-bit channels in colour mode " + std::to_string(colour_mode));
  if (channels < colours || channels > 56) return damaged(reason, "PSD with " + std::to_string(channels) + " channels");
  if (!check_picture_size(width, height, limit_bytes, reason)) return false;

  std::size_t pos = kHeaderBytes;
  std::span<const uint8_t> colour_data, resources, layers;
  if (!take_section(d, &pos, 4, &colour_data)) return damaged(reason, "PSD colour mode data cut short");
  if (mode == Mode::Indexed && colour_data.size() < kPaletteBytes) return damaged(reason, "PSD colour table cut short");
  if (!take_section(d, &pos, 4, &resources)) return damaged(reason, "PSD image resources cut short");
  if (!take_section(d, &pos, psb ? 8 : 4, &layers)) return damaged(reason, "PSD layer section cut short");

  if (d.size() - pos < 2) return damaged(reason, "PSD image data missing");
  const uint32_t compression = be16(&d[pos]);
  pos += 2;
  if (compression == 2 || compression == 3) return unknown(reason, "PSD with ZIP-compressed image data");
  if (compression > 1) return damaged(reason, "PSD compression " + std::to_string(compression));

  const std::size_t row_bytes = (std::size_t{width} * depth + 7) / 8;
  const uint64_t rows = uint64_t{channels} * height;
  const uint64_t all_bytes = rows * row_bytes;
  std::vector<std::size_t> plane(colours);  // where each colour channel's next row starts
  std::vector<uint32_t> counts;          // packed length of every row, channel by channel
  if (compression == 0) {
    if (all_bytes > d.size() - pos) return damaged(reason, "PSD image data cut short");
    for (uint32_t c = 0; c < colours; ++c) plane[c] = pos + std::size_t{c} * height * row_bytes;
  } else {
    const std::size_t count_bytes = psb ? 4 : 2;
    if (rows * count_bytes > d.size() - pos) return damaged(reason, "PSD image data cut short");
    counts.resize(static_cast<std::size_t>(rows));
    uint64_t packed = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const uint8_t* p = d.data() + pos + i * count_bytes;
      counts[i] = psb ? be32(p) : be16(p);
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

  DecodedPicture result;
  if (!alloc_picture(&result, width, height, reason)) return false;
  std::vector<uint8_t> row(std::size_t{colours} * row_bytes);
  for (uint32_t y = 0; y < height; ++y) {
    if (stop_requested()) {
      *reason = "stopped";
      return false;
    }
    for (uint32_t c = 0; c < colours; ++c) {
      const std::span<uint8_t> into(row.data() + c * row_bytes, row_bytes);
      if (compression == 0) {
        std::memcpy(into.data(), d.data() + plane[c], row_bytes);
        plane[c] += row_bytes;
      } else {
        const uint32_t n = counts[std::size_t{c} * height + y];
        if (!unpack_row(d.subspan(plane[c], n), into))
          return damaged(reason, "a PSD row does not unpack to its length");
        plane[c] += n;
      }
    }
    auto wide = [&](uint32_t c, uint32_t x) -> uint32_t {
      const uint8_t* s = row.data() + c * row_bytes;
      return depth == 8 ? s[x] * 257u : be16(s + std::size_t{x} * 2);
    };
    auto sample = [&](uint32_t c, uint32_t x) { return static_cast<uint8_t>(wide(c, x) / 257); };
    // The ink products at full precision, rounded once: (255 - C)(255 - K) / 255.
    auto ink = [&](uint32_t c, uint32_t x) {
      constexpr uint64_t kFull = uint64_t{65535} * 65535;
      return static_cast<uint8_t>((uint64_t{wide(c, x)} * wide(3, x) * 255 + kFull / 2) / kFull);
    };
    uint8_t* o = result.bitmap->row(y);
    for (uint32_t x = 0; x < width; ++x, o += 3) {
      uint8_t r, g, b;
      switch (mode) {
        case Mode::Bitmap:
          r = g = b = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
          break;
        case Mode::Grey:
          r = g = b = sample(0, x);
          break;
        case Mode::Indexed: {
          const uint8_t i = row[x];
          r = palette[i], g = palette[256 + i], b = palette[512 + i];
          break;
        }
        case Mode::Rgb:
          r = sample(0, x), g = sample(1, x), b = sample(2, x);
          break;
        case Mode::Cmyk:
          r = ink(0, x), g = ink(1, x), b = ink(2, x);
          break;
      }
      o[0] = r, o[1] = g, o[2] = b;
    }
  }
  if (mode == Mode::Indexed) {
    for (uint32_t i = 0; i < 256; ++i)
      result.cregs.insert(result.cregs.end(), {gun32(palette[i]), gun32(palette[256 + i]), gun32(palette[512 + i])});
  } else if (mode == Mode::Bitmap) {
    result.cregs = {gun32(255), gun32(255), gun32(255), 0, 0, 0};
  }
  *out = std::move(result);
  return true;
}
