/*
 * Turns a PCX file held in memory into a 24-bit RGB bitmap. decode_pcx checks the 128-byte header
 * first, and the Layout it derives from bit depth and plane count then drives both the choice of
 * palette and the conversion of each pixel. Unpacker delivers one scan line per row, with that
 * row's planes one after another, and keeps its place in the stream between calls, so rows must be
 * taken from top to bottom. The picture is built in a local object and handed to the caller only
 * once every row has decoded.
 */
#include "picture/formats/pcx_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/stop_request.h"

namespace {

constexpr std::size_t kHeaderBytes = 128;
constexpr std::size_t kPaletteBytes = 769;  // the 0x0C byte and 256 colours
constexpr uint8_t kManufacturer = 0x0A;

uint32_t le16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }

// Version 1 is refused, as is anything above 5.
bool version_known(uint8_t v) { return v == 0 || v == 2 || v == 3 || v == 4 || v == 5; }

enum class Layout { Mono, Planar, Packed, Palette256, Rgb, Rgba };

// Leaves *layout unset when it returns false, so callers must test the result before using it.
bool layout_of(uint32_t bits, uint32_t planes, Layout* layout) {
  if (bits == 1 && planes == 1) {
    *layout = Layout::Mono;
  } else if (bits == 1 && planes >= 2 && planes <= 4) {
    *layout = Layout::Planar;
  } else if ((bits == 2 || bits == 4) && planes == 1) {
    *layout = Layout::Packed;
  } else if (bits == 8 && planes == 1) {
    *layout = Layout::Palette256;
  } else if (bits == 8 && planes == 3) {
    *layout = Layout::Rgb;
  } else if (bits == 8 && planes == 4) {
    *layout = Layout::Rgba;
  } else {
    return false;
  }
  return true;
}

// The result is false in every case, so a caller can set the reason and fail in one return
// statement.
bool damaged(std::string* reason, const char* why) {
  *reason = std::string("damaged data: ") + why;
  return false;
}

// The run-length stream: a byte with its two top bits set repeats the next byte (its low
// six bits) times; any other byte stands for itself. A run may go on into the next line.
class Unpacker {
 public:
  Unpacker(std::span<const uint8_t> data, bool rle) : data_(data), rle_(rle) {}
  // Fills the whole of out or returns false; after a failure in run-length mode out may be partly
  // written.
  bool line(std::span<uint8_t> out) {
    std::size_t o = 0;
    if (!rle_) {
      // pos_ never passes the end of the data, so this subtraction cannot wrap.
      if (data_.size() - pos_ < out.size()) return false;
      std::memcpy(out.data(), data_.data() + pos_, out.size());
      pos_ += out.size();
      return true;
    }
    while (o < out.size()) {
      // What is left of a run comes before any new input. A run of 10 with 4 bytes of the line to
      // go writes 4 and leaves 6 for the next call.
      if (pending_ > 0) {
        const std::size_t n = std::min<std::size_t>(pending_, out.size() - o);
        std::memset(out.data() + o, value_, n);
        o += n;
        pending_ -= static_cast<uint32_t>(n);
        continue;
      }
      if (pos_ >= data_.size()) return false;
      const uint8_t b = data_[pos_++];
      if ((b & 0xC0) != 0xC0) {
        out[o++] = b;
        continue;
      }
      if (pos_ >= data_.size()) return false;
      // The bytes C5 07 give five bytes of 07. A count of zero (C0) still uses up its value byte
      // but writes nothing.
      pending_ = b & 0x3Fu;
      value_ = data_[pos_++];
    }
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  bool rle_;
  std::size_t pos_ = 0;
  uint32_t pending_ = 0;
  uint8_t value_ = 0;
};

struct Rgb {
  uint8_t r, g, b;
};

}  // namespace

// The size test comes first because the others index into the header. This is looser than
// layout_of: 2 bits in 3 planes passes here and is refused by decode_pcx.
bool looks_like_pcx(std::span<const uint8_t> d) {
  return d.size() >= kHeaderBytes && d[0] == kManufacturer && version_known(d[1]) && d[2] <= 1 &&
         (d[3] == 1 || d[3] == 2 || d[3] == 4 || d[3] == 8) && d[65] >= 1 && d[65] <= 4;
}

bool decode_pcx(std::span<const uint8_t> d, DecodedPicture* out, std::string* reason, std::size_t limit_bytes) {
  if (d.size() < kHeaderBytes) return damaged(reason, "PCX header cut short");
  if (d[0] != kManufacturer || !version_known(d[1]) || d[2] > 1) {
    *reason = "unknown format: PCX version " + std::to_string(d[1]) + ", encoding " + std::to_string(d[2]);
    return false;
  }
  const uint32_t bits = d[3], planes = d[65];
  Layout layout;
  if (!layout_of(bits, planes, &layout)) {
    *reason = "unknown format: PCX of " + std::to_string(bits) + " bit x " + std::to_string(planes) + " planes";
    return false;
  }
  const uint32_t xmin = le16(&d[4]), ymin = le16(&d[6]), xmax = le16(&d[8]), ymax = le16(&d[10]);
  if (xmax < xmin || ymax < ymin) return damaged(reason, "PCX window ends before it starts");
  // Both window edges are inclusive: 0 to 639 is 640 pixels.
  const uint32_t width = xmax - xmin + 1, height = ymax - ymin + 1;
  if (!check_picture_size(width, height, limit_bytes, reason)) return false;
  const std::size_t line_bytes = le16(&d[66]);
  // Rounded up to whole bytes: 10 pixels of 1 bit need 2. The pixel loop relies on this to stay
  // inside each plane's line.
  if (line_bytes < (uint64_t{width} * bits + 7) / 8) return damaged(reason, "PCX lines shorter than the picture");

  std::span<const uint8_t> pixels = d.subspan(kHeaderBytes);
  std::vector<Rgb> palette;
  bool grey = false;
  switch (layout) {
    case Layout::Mono:
      palette = {{0, 0, 0}, {255, 255, 255}};
      break;
    case Layout::Planar:
    case Layout::Packed:
      // One entry for each possible index: 1 bit in 3 planes reads 8 colours, 4 bits in 1 plane
      // reads 16.
      for (uint32_t i = 0; i < (1u << (bits * planes)); ++i) palette.push_back({d[16 + i * 3], d[17 + i * 3], d[18 + i * 3]});
      break;
    case Layout::Palette256:
      // Testing pixels rather than d keeps the palette from overlapping the header.
      if (pixels.size() >= kPaletteBytes && d[d.size() - kPaletteBytes] == 0x0C) {
        const uint8_t* p = d.data() + d.size() - kPaletteBytes + 1;
        for (uint32_t i = 0; i < 256; ++i, p += 3) palette.push_back({p[0], p[1], p[2]});
        // Cut off so that the palette is not unpacked as pixel data.
        pixels = pixels.first(pixels.size() - kPaletteBytes);
      } else {
        grey = true;
      }
      break;
    case Layout::Rgb:
    case Layout::Rgba:
      break;
  }

  const std::size_t scan_bytes = line_bytes * planes;
  const uint64_t total = uint64_t{scan_bytes} * height;
  // A run of 63 bytes takes two.
  const bool rle = d[2] == 1;
  // Refuses a hopelessly short file before the bitmap is allocated. Passing is no guarantee, since
  // real runs may be shorter, so each line is checked again as it is unpacked.
  if (rle ? uint64_t{pixels.size()} * 63 / 2 < total : pixels.size() < total)
    return damaged(reason, "PCX pixel data ends early");

  DecodedPicture result;
  if (!alloc_picture(&result, width, height, reason)) return false;
  std::vector<uint8_t> scan(scan_bytes);
  Unpacker unpack(pixels, rle);
  for (uint32_t y = 0; y < height; ++y) {
    if (stop_requested()) {
      *reason = "stopped";
      return false;
    }
    if (!unpack.line(scan)) return damaged(reason, "PCX pixel data ends early");
    uint8_t* o = result.bitmap->row(y);
    const uint8_t* s = scan.data();
    for (uint32_t x = 0; x < width; ++x, o += 3) {
      Rgb c{};
      switch (layout) {
        case Layout::Mono:
        case Layout::Planar: {
          uint32_t index = 0;
          // Plane p supplies bit p of the index, leftmost pixel in the top bit: a pixel set in
          // planes 0 and 2 gets colour 5.
          for (uint32_t p = 0; p < planes; ++p) index |= uint32_t{(s[p * line_bytes + x / 8] >> (7 - x % 8)) & 1u} << p;
          c = palette[index];
          break;
        }
        case Layout::Packed: {
          const uint32_t per_byte = 8 / bits;
          // The leftmost pixel sits in the highest bits: at 2 bits, x = 1 gives a shift of 4.
          const uint32_t shift = 8 - bits * (x % per_byte + 1);
          c = palette[(s[x / per_byte] >> shift) & ((1u << bits) - 1)];
          break;
        }
        case Layout::Palette256:
          c = grey ? Rgb{s[x], s[x], s[x]} : palette[s[x]];
          break;
        case Layout::Rgb:
          c = {s[x], s[line_bytes + x], s[2 * line_bytes + x]};
          break;
        case Layout::Rgba: {
          const uint8_t a = s[3 * line_bytes + x];
          c = {over_white(s[x], a), over_white(s[line_bytes + x], a), over_white(s[2 * line_bytes + x], a)};
          break;
        }
      }
      o[0] = c.r;
      o[1] = c.g;
      o[2] = c.b;
    }
  }
  // The palette is also kept with the picture; it is empty for grey, RGB and RGBA files, which
  // then add nothing.
  for (const Rgb& c : palette) result.cregs.insert(result.cregs.end(), {gun32(c.r), gun32(c.g), gun32(c.b)});
  *out = std::move(result);
  return true;
}
