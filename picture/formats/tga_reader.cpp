/*
 * Recognises TGA data and decodes it into a picture of three bytes per pixel. The cheap tests
 * parse the 18-byte header and compare the least size the pixels could take with what the data
 * holds; the decoder repeats the size test before it allocates anything. Decoding then settles how
 * alpha is treated, converts the colour map if the pixels are indices, and turns each stored pixel
 * into a colour that is written through a cursor which knows the row and column order. Colours
 * with alpha are blended over white on the way, so the result carries none. The caller's picture
 * is replaced only once the whole decode has succeeded.
 */
#include "picture/formats/tga_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/stop_request.h"

namespace {

constexpr std::size_t kHeaderBytes = 18;
constexpr std::size_t kFooterBytes = 26;
constexpr std::size_t kExtensionBytes = 495;
constexpr char kFooterSignature[] = "TRUEVISION-XFILE.";  // with its terminating 0

// Bytes are assembled one by one, so the pointer needs no alignment and the host's byte order does
// not matter.
uint32_t le16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

enum class Kind { Mapped, TrueColour, Grey };

struct Header {
  uint8_t id_length = 0;
  uint8_t map_type = 0;
  uint8_t type = 0;
  uint32_t map_first = 0, map_length = 0;
  uint8_t map_bits = 0;
  uint32_t width = 0, height = 0;
  uint8_t depth = 0;
  uint8_t descriptor = 0;

  // The run-length types are the plain ones plus 8, so the low three bits give the kind for both:
  // 10 & 7 is 2, true colour. This relies on header_problem having refused other types, since
  // anything unexpected falls through to grey.
  Kind kind() const { return (type & 7) == 1 ? Kind::Mapped : (type & 7) == 2 ? Kind::TrueColour : Kind::Grey; }
  bool rle() const { return type >= 9; }
  uint32_t alpha_bits() const { return descriptor & 15u; }
  bool right_to_left() const { return descriptor & 0x10; }
  bool top_down() const { return descriptor & 0x20; }
  // Rounded up to whole bytes: 15-bit pixels take (15 + 7) / 8 = 2.
  std::size_t pixel_bytes() const { return (depth + 7u) / 8; }
  // Depends on the map type and not on the kind, because a true-colour or grey file may carry a
  // map too, which has to be skipped to reach the pixels.
  std::size_t map_bytes() const { return map_type == 1 ? std::size_t{map_length} * ((map_bits + 7u) / 8) : 0; }
};

Header parse_header(const uint8_t* d) {
  Header h;
  h.id_length = d[0];
  h.map_type = d[1];
  h.type = d[2];
  h.map_first = le16(d + 3);
  h.map_length = le16(d + 5);
  h.map_bits = d[7];
  h.width = le16(d + 12);
  h.height = le16(d + 14);
  h.depth = d[16];
  h.descriptor = d[17];
  return h;
}

bool colour_bits_valid(uint32_t bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; }

// Empty when we can read what the header describes; else why not.
std::string header_problem(const Header& h) {
  const std::string tga = "unknown format: TGA ";
  if (h.type != 1 && h.type != 2 && h.type != 3 && h.type != 9 && h.type != 10 && h.type != 11)
    return h.type == 0 ? "damaged data: TGA without image data" : tga + "image type " + std::to_string(h.type);
  if (h.map_type > 1) return tga + "colour map type " + std::to_string(h.map_type);
  if (h.descriptor & 0xC0) return tga + "with interleaved rows";
  switch (h.kind()) {
    case Kind::Mapped:
      if (h.map_type != 1 || h.map_length == 0) return "damaged data: colour-mapped TGA without a colour map";
      if (!colour_bits_valid(h.map_bits)) return tga + "colour map of " + std::to_string(h.map_bits) + "-bit entries";
      if (h.depth != 8 && h.depth != 16) return tga + std::to_string(h.depth) + "-bit colour indices";
      break;
    case Kind::TrueColour:
      if (!colour_bits_valid(h.depth)) return tga + std::to_string(h.depth) + "-bit true colour";
      break;
    case Kind::Grey:
      if (h.depth != 8 && h.depth != 16) return tga + std::to_string(h.depth) + "-bit grey";
      break;
  }
  return {};
}

// The fewest bytes that can hold the pixels: all of them raw, or the best run-length ratio
// (one packet of a repeated pixel for every 128).
uint64_t least_pixel_bytes(const Header& h) {
  const uint64_t pixels = uint64_t{h.width} * h.height;
  if (!h.rle()) return pixels * h.pixel_bytes();
  // For 300 pixels of 3 bytes: (300 + 127) / 128 = 3 packets of 1 + 3 bytes, 12 in all. It is only
  // a lower bound, so the run-length loop still has to check every packet.
  return (pixels + 127) / 128 * (1 + h.pixel_bytes());
}

struct Rgba {
  uint8_t r, g, b, a;
};

// Scaled as Pillow scales, truncating.
uint8_t five_to_eight(uint32_t v) { return static_cast<uint8_t>(v * 255 / 31); }

// A colour stored in 15, 16, 24 or 32 bits, blue first; alpha 255 where it has none.
Rgba read_colour(const uint8_t* p, uint32_t bits) {
  switch (bits) {
    case 15:
    case 16: {
      const uint32_t v = le16(p);
      // Five bits each of red, green and blue from the top down, so 0x7C00 is full red. The top
      // bit counts as alpha only at 16 bits, where a clear bit gives 0; Composite decides whether
      // that alpha is used.
      return {five_to_eight((v >> 10) & 31), five_to_eight((v >> 5) & 31), five_to_eight(v & 31),
              static_cast<uint8_t>(bits == 16 && !(v & 0x8000) ? 0 : 255)};
    }
    case 24:
      return {p[2], p[1], p[0], 255};
    default:
      return {p[2], p[1], p[0], p[3]};
  }
}

// The extension area's attributes type, or -1 without a readable one. 3 is straight alpha,
// 4 premultiplied; 0-2 say the attribute bits are not alpha.
int extension_alpha_type(std::span<const uint8_t> d) {
  if (!has_tga_footer(d)) return -1;
  const uint32_t offset = le32(d.data() + d.size() - kFooterBytes);
  const std::size_t footer = d.size() - kFooterBytes;
  // The offset must lie past the header and leave room for a whole extension area before the
  // footer. Testing offset > footer first keeps the unsigned subtraction from wrapping.
  if (offset < kHeaderBytes || offset > footer || footer - offset < kExtensionBytes) return -1;
  if (le16(d.data() + offset) != kExtensionBytes) return -1;
  return d[offset + kExtensionBytes - 1];
}

uint8_t premultiplied_over_white(uint8_t colour, uint8_t alpha) {
  // The colour already includes its alpha, so only the white showing through is added: 100 at
  // alpha 128 gives 100 + 127 = 227. The cap catches a colour larger than its alpha, such as 200
  // at 100, which would give 355.
  return static_cast<uint8_t>(std::min(255, colour + 255 - alpha));
}

struct Composite {
  bool alpha = false;
  bool premultiplied = false;
  Rgba operator()(Rgba c) const {
    // Without alpha in use, c.a may still hold a meaningless stored value; it does no harm, as
    // Cursor writes only the three colours.
    if (!alpha || c.a == 255) return c;
    if (premultiplied)
      return {premultiplied_over_white(c.r, c.a), premultiplied_over_white(c.g, c.a),
              premultiplied_over_white(c.b, c.a), 255};
    return {over_white(c.r, c.a), over_white(c.g, c.a), over_white(c.b, c.a), 255};
  }
};

// Where the pixels go: file order is rows from the bottom (or top) and pixels from the left
// (or right), as the descriptor says.
class Cursor {
 public:
  Cursor(BitMap* bitmap, const Header& h) : bitmap_(bitmap), h_(h) { start_row(); }
  void put(Rgba c) {
    out_[0] = c.r;
    out_[1] = c.g;
    out_[2] = c.b;
    // After the last pixel of the last row the pointer is not moved on, so callers must put no
    // more than width * height pixels.
    if (++x_ == h_.width) {
      x_ = 0;
      if (++y_ < h_.height) start_row();
    } else {
      out_ += step_;
    }
  }

 private:
  void start_row() {
    // With a height of 4 stored bottom up, the first row read goes to row 3.
    const uint32_t row = h_.top_down() ? y_ : h_.height - 1 - y_;
    out_ = bitmap_->row(row) + (h_.right_to_left() ? (std::size_t{h_.width} - 1) * 3 : 0);
    step_ = h_.right_to_left() ? -3 : 3;
  }
  BitMap* bitmap_;
  const Header& h_;
  uint32_t x_ = 0, y_ = 0;
  uint8_t* out_ = nullptr;
  std::ptrdiff_t step_ = 3;
};

}  // namespace

bool has_tga_footer(std::span<const uint8_t> d) {
  return d.size() >= kHeaderBytes + kFooterBytes &&
         std::memcmp(d.data() + d.size() - sizeof kFooterSignature, kFooterSignature, sizeof kFooterSignature) == 0;
}

bool has_tga_header(std::span<const uint8_t> d) {
  if (d.size() < kHeaderBytes) return false;
  const Header h = parse_header(d.data());
  if (!header_problem(h).empty() || h.width == 0 || h.height == 0) return false;
  // Without a colour map its fields are zero (a cursor file, which starts alike, has its
  // image count there); with one, a map that fits the index.
  if (h.map_type == 0 && (h.map_first != 0 || h.map_length != 0 || (h.map_bits != 0 && !colour_bits_valid(h.map_bits))))
    return false;
  // A 16-bit index reaches 65535 at most, so a map that runs beyond entry 65536 does not fit.
  if (h.map_type == 1 && (h.map_length == 0 || !colour_bits_valid(h.map_bits) || h.map_first + h.map_length > 65536))
    return false;
  if (h.kind() == Kind::Mapped && h.depth == 8 && h.map_first > 255) return false;
  return h.alpha_bits() <= 8;
}

bool looks_like_tga(std::span<const uint8_t> d) {
  if (!has_tga_header(d)) return false;
  const Header h = parse_header(d.data());
  const uint64_t header = kHeaderBytes + uint64_t{h.id_length} + h.map_bytes();
  // The first comparison guards the subtraction in the second from wrapping.
  return header <= d.size() && least_pixel_bytes(h) <= d.size() - header;
}

bool decode_tga(std::span<const uint8_t> d, DecodedPicture* out, std::string* reason, std::size_t limit_bytes) {
  if (d.size() < kHeaderBytes) {
    *reason = "damaged data: TGA header cut short";
    return false;
  }
  const Header h = parse_header(d.data());
  if (std::string problem = header_problem(h); !problem.empty()) {
    *reason = std::move(problem);
    return false;
  }
  if (!check_picture_size(h.width, h.height, limit_bytes, reason)) return false;

  std::size_t pos = kHeaderBytes + h.id_length;
  if (pos > d.size() || h.map_bytes() > d.size() - pos) {
    *reason = "damaged data: TGA colour map cut short";
    return false;
  }
  const uint8_t* map = d.data() + pos;
  pos += h.map_bytes();
  // Tested before allocation, so a short file with huge dimensions costs no picture memory.
  if (least_pixel_bytes(h) > d.size() - pos) {
    *reason = "damaged data: TGA pixels missing";
    return false;
  }

  const int extension = extension_alpha_type(d);
  Composite composite;
  // The descriptor must declare alpha bits, and a readable extension area can overrule it: types 0
  // to 2 turn alpha off.
  composite.alpha = h.alpha_bits() > 0 && (extension == -1 || extension >= 3);
  composite.premultiplied = extension == 4;

  std::vector<Rgba> palette;
  if (h.kind() == Kind::Mapped) {
    const std::size_t entry = (h.map_bits + 7u) / 8;
    palette.reserve(h.map_length);
    // Blending once per entry here lets mapped pixels be plain copies.
    for (uint32_t i = 0; i < h.map_length; ++i) palette.push_back(composite(read_colour(map + i * entry, h.map_bits)));
  }

  DecodedPicture result;
  if (!alloc_picture(&result, h.width, h.height, reason)) return false;
  Cursor cursor(result.bitmap.get(), h);
  bool index_outside = false;
  auto colour_of = [&](const uint8_t* p) -> Rgba {
    switch (h.kind()) {
      case Kind::Mapped: {
        const uint32_t index = h.depth == 8 ? p[0] : le16(p);
        // Indices count from map_first: with map_first 16, index 18 is palette entry 2. A bad
        // index yields black and sets the flag, which refuses the picture after the loop.
        if (index < h.map_first || index - h.map_first >= palette.size()) {
          index_outside = true;
          return {0, 0, 0, 255};
        }
        return palette[index - h.map_first];
      }
      case Kind::TrueColour:
        return composite(read_colour(p, h.depth));
      case Kind::Grey:
        return composite({p[0], p[0], p[0], h.depth == 16 ? p[1] : uint8_t{255}});
    }
    return {};
  };

  const std::size_t bytes = h.pixel_bytes();
  const uint64_t total = uint64_t{h.width} * h.height;
  // A stop request is looked at every so many pixels, about as often as between rows.
  constexpr uint64_t kStopCheck = 1 << 16;
  if (!h.rle()) {
    // No bounds check is needed here: for raw pixels least_pixel_bytes is the exact size, already
    // compared with the remaining data.
    const uint8_t* p = d.data() + pos;
    for (uint64_t i = 0; i < total; ++i, p += bytes) {
      if (i % kStopCheck == 0 && stop_requested()) {
        *reason = "stopped";
        return false;
      }
      cursor.put(colour_of(p));
    }
  } else {
    for (uint64_t done = 0, check = 0; done < total;) {
      // A packet advances done by up to 128, so a modulo test could step over its mark; a moving
      // threshold cannot.
      if (done >= check) {
        if (stop_requested()) {
          *reason = "stopped";
          return false;
        }
        check = done + kStopCheck;
      }
      if (pos >= d.size()) {
        *reason = "damaged data: TGA run-length data ends early";
        return false;
      }
      const uint8_t packet = d[pos++];
      // The low seven bits hold the count less one: 0x83 repeats one stored pixel 4 times, 0x03 is
      // followed by 4 separate pixels. Packets may cross row ends, since the cursor wraps by
      // itself.
      const uint32_t count = (packet & 0x7Fu) + 1;
      if (count > total - done) {
        *reason = "damaged data: a TGA run goes past the picture's end";
        return false;
      }
      const std::size_t need = packet & 0x80 ? bytes : bytes * count;
      if (need > d.size() - pos) {
        *reason = "damaged data: TGA run-length data ends early";
        return false;
      }
      if (packet & 0x80) {
        const Rgba c = colour_of(d.data() + pos);
        for (uint32_t i = 0; i < count; ++i) cursor.put(c);
      } else {
        for (uint32_t i = 0; i < count; ++i) cursor.put(colour_of(d.data() + pos + i * bytes));
      }
      pos += need;
      done += count;
    }
  }
  if (index_outside) {
    *reason = "damaged data: TGA colour index outside the colour map";
    return false;
  }

  // The table holds the colours as already blended over white, matching the pixels; larger maps
  // deliver none.
  if (h.kind() == Kind::Mapped && palette.size() <= 256) {
    for (const Rgba& c : palette) result.cregs.insert(result.cregs.end(), {gun32(c.r), gun32(c.g), gun32(c.b)});
  }
  *out = std::move(result);
  return true;
}
