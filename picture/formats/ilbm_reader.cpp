/*
 * Decodes an IFF picture in memory to 24-bit RGB rows. One walk over the chunks gathers the
 * header, colour map, display flags and a view of the body; the mode is then chosen and the sizes
 * are checked before the bitmap is allocated. After that each row is unpacked, turned into one
 * integer per pixel and coloured according to the mode. The position in the body carries over from
 * row to row, so rows must be unpacked in order from the top. The caller's picture is written only
 * after the last row has succeeded.
 */
#include "picture/formats/ilbm_reader.h"

#include <cstring>
#include <vector>

#include "base/stop_request.h"

namespace {

constexpr uint32_t kCamgEhb = 0x80;
constexpr uint32_t kCamgHam = 0x800;
constexpr uint8_t kMskHasMask = 1;

struct Header {
  uint32_t width = 0, height = 0;
  uint32_t planes = 0;
  uint8_t masking = 0;
  uint8_t compression = 0;
};

enum class Mode { Palette, Ehb, Ham6, Ham8, Deep24, Deep32 };

struct Rgb {
  uint8_t r, g, b;
};

bool refuse(std::string* reason, const std::string& why) {
  *reason = "not a picture: " + why;
  return false;
}

// Bytes outside printable ASCII become '?', since the id comes from the file and ends up in the
// reason text.
std::string chunk_name(const uint8_t* id) {
  std::string name(reinterpret_cast<const char*>(id), 4);
  for (char& c : name)
    if (c < 0x20 || c > 0x7E) c = '?';
  return name;
}

// Unpacks one row of `row.size()` bytes from the BODY at *pos.
bool unpack_row(std::span<const uint8_t> body, std::size_t* pos, bool byterun1,
                std::span<uint8_t> row, std::string* reason) {
  // *pos must not lie past the end of the body, or the subtraction below would wrap. It is moved
  // on only when the whole row has been unpacked.
  std::size_t p = *pos;
  if (!byterun1) {
    if (body.size() - p < row.size()) return refuse(reason, "BODY too short");
    std::memcpy(row.data(), body.data() + p, row.size());
    *pos = p + row.size();
    return true;
  }
  std::size_t o = 0;
  while (o < row.size()) {
    if (p >= body.size()) return refuse(reason, "BODY too short");
    const auto n = static_cast<int8_t>(body[p++]);
    // -128 is a no-op that yields no output, so the loop goes on to the next control byte.
    if (n == -128) continue;
    // A control byte of 0 to 127 is followed by n + 1 literal bytes: 2 copies the next three.
    if (n >= 0) {
      const std::size_t count = static_cast<std::size_t>(n) + 1;
      if (count > row.size() - o) return refuse(reason, "a run overflows a row");
      if (count > body.size() - p) return refuse(reason, "BODY too short");
      std::memcpy(row.data() + o, body.data() + p, count);
      p += count;
      o += count;
    } else {
      // A negative control byte repeats the next byte 1 - n times: 0xFD is -3 and gives four
      // copies, and -127 gives the longest run, 128.
      const std::size_t count = static_cast<std::size_t>(1 - n);
      if (count > row.size() - o) return refuse(reason, "a run overflows a row");
      if (p >= body.size()) return refuse(reason, "BODY too short");
      std::memset(row.data() + o, body[p++], count);
      o += count;
    }
  }
  *pos = p;
  return true;
}

}  // namespace

bool read_ilbm(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes) {
  if (data.size() < 12 || std::memcmp(data.data(), "FORM", 4) != 0)
    return refuse(reason, "not an IFF file");
  const bool pbm = std::memcmp(data.data() + 8, "PBM ", 4) == 0;
  if (!pbm && std::memcmp(data.data() + 8, "ILBM", 4) != 0)
    return refuse(reason, "IFF " + chunk_name(data.data() + 8) + " is not a picture");
  const uint32_t form_length = be32(data.data() + 4);
  // The length counts the four type bytes but not the eight bytes before them. The size test above
  // keeps data.size() - 8 from wrapping, and the minimum of 4 puts end at 12 or later, where the
  // walk starts. Bytes after the FORM are ignored.
  if (form_length < 4 || form_length > data.size() - 8)
    return refuse(reason, "FORM longer than the file");
  const std::size_t end = std::size_t{form_length} + 8;

  Header h;
  bool have_header = false;
  std::vector<Rgb> cmap;
  bool have_cmap = false;
  uint32_t camg = 0;
  std::span<const uint8_t> body;
  bool have_body = false;
  // pos never passes end, so end - pos cannot wrap; fewer than eight bytes left cannot hold a
  // chunk header and end the walk.
  for (std::size_t pos = 12; end - pos >= 8;) {
    const uint8_t* id = data.data() + pos;
    const uint32_t length = be32(id + 4);
    pos += 8;
    if (length > end - pos) return refuse(reason, chunk_name(id) + " chunk longer than the FORM");
    const uint8_t* c = data.data() + pos;
    // The first BMHD, CMAP and BODY count and repeats are skipped, while a later CAMG replaces an
    // earlier one.
    if (std::memcmp(id, "BMHD", 4) == 0 && !have_header) {
      if (length < 20) return refuse(reason, "BMHD too short");
      h.width = be16(c);
      h.height = be16(c + 2);
      h.planes = c[8];
      h.masking = c[9];
      h.compression = c[10];
      have_header = true;
    } else if (std::memcmp(id, "CMAP", 4) == 0 && !have_cmap) {
      // Entries beyond 256 and a trailing incomplete triple are dropped.
      for (uint32_t i = 0; i + 3 <= length && cmap.size() < 256; i += 3)
        cmap.push_back({c[i], c[i + 1], c[i + 2]});
      have_cmap = true;
    } else if (std::memcmp(id, "CAMG", 4) == 0 && length >= 4) {
      camg = be32(c);
    } else if (std::memcmp(id, "BODY", 4) == 0 && !have_body) {
      // This is a view into data, not a copy.
      body = {c, length};
      have_body = true;
    }
    // Odd lengths are followed by a pad byte; a missing last pad ends the walk.
    pos += length;
    if (length & 1) {
      if (pos >= end) break;
      ++pos;
    }
  }
  if (!have_header) return refuse(reason, "no BMHD chunk");
  if (!have_body) return refuse(reason, "no BODY chunk");
  if (h.width == 0 || h.height == 0)
    return refuse(reason, "a side of 0 (" + std::to_string(h.width) + " x " + std::to_string(h.height) + ")");
  const bool deep = h.planes == 24 || h.planes == 32;
  // At most 32 planes means a pixel's bits fit the uint32_t they are gathered in.
  if (!(h.planes >= 1 && h.planes <= 8) && !(deep && !pbm))
    return refuse(reason, std::to_string(h.planes) + " planes");
  if (h.compression > 1) return refuse(reason, "unknown compression " + std::to_string(h.compression));
  const bool mask = h.masking == kMskHasMask;
  if (pbm && mask) return refuse(reason, "PBM with a mask plane");

  Mode mode = Mode::Palette;
  // Stays 0 for the deep modes, which need no colour map.
  std::size_t colours = 0;
  if (deep) {
    mode = h.planes == 24 ? Mode::Deep24 : Mode::Deep32;
  } else if (!pbm && (camg & kCamgHam)) {
    if (h.planes != 6 && h.planes != 8) return refuse(reason, "HAM with " + std::to_string(h.planes) + " planes");
    mode = h.planes == 6 ? Mode::Ham6 : Mode::Ham8;
    colours = h.planes == 6 ? 16 : 64;
  } else if (!pbm && (camg & kCamgEhb) && h.planes == 6) {
    mode = Mode::Ehb;
    colours = 32;
  } else {
    colours = std::size_t{1} << h.planes;
  }
  if (colours != 0 && !have_cmap) return refuse(reason, "no CMAP chunk");
  // A CMAP shorter than the planes need is common in files from old painters; the colours it
  // leaves out are black, as other readers show them.
  if (cmap.size() < colours) cmap.resize(colours, Rgb{0, 0, 0});

  if (!check_picture_size(h.width, h.height, limit_bytes, reason)) return false;
  // Each plane's row is padded to whole 16-bit words: a width of 17 takes 4 bytes. A mask plane
  // adds one more such row after the colour planes; it has to be unpacked to keep the body
  // position right, though its bits are never read.
  const std::size_t plane_bytes = pbm ? 0 : (std::size_t{h.width} + 15) / 16 * 2;
  const std::size_t row_bytes = pbm ? h.width + (h.width & 1u) : plane_bytes * (h.planes + (mask ? 1 : 0));
  const uint64_t body_needed = uint64_t{row_bytes} * h.height;
  // ByteRun1 makes at most 128 bytes of every 2; a BODY that cannot hold the picture even so
  // is refused before anything of the declared size is allocated.
  if ((h.compression == 0 && body.size() < body_needed) ||
      (h.compression == 1 && uint64_t{body.size()} * 64 < body_needed))
    return refuse(reason, "BODY too short");

  std::vector<Rgb> palette(cmap.begin(), cmap.begin() + static_cast<std::ptrdiff_t>(colours));
  if (mode == Mode::Ehb) {
    // Appended after the first 32, so the pixel value with its sixth bit set indexes the
    // half-bright colour directly: 33 shows colour 1 at half.
    for (std::size_t i = 0; i < 32; ++i)
      palette.push_back({static_cast<uint8_t>(cmap[i].r >> 1), static_cast<uint8_t>(cmap[i].g >> 1),
                         static_cast<uint8_t>(cmap[i].b >> 1)});
  }

  DecodedPicture result;
  if (!alloc_picture(&result, h.width, h.height, reason)) return false;
  std::vector<uint8_t> row(row_bytes);
  std::vector<uint32_t> pixels(h.width);
  std::size_t pos = 0;
  for (uint32_t y = 0; y < h.height; ++y) {
    if (stop_requested()) return refuse(reason, "stopped");
    if (!unpack_row(body, &pos, h.compression == 1, row, reason)) return false;
    if (pbm) {
      // The mask keeps a byte with stray high bits inside the palette: with 4 planes, 0x1F reads
      // as colour 15.
      for (uint32_t x = 0; x < h.width; ++x) pixels[x] = row[x] & (colours - 1);
    } else {
      std::fill(pixels.begin(), pixels.end(), 0u);
      // Plane p supplies bit p of each pixel, and the leftmost pixel is the top bit of its byte: x
      // = 10 is bit 5 of byte 1.
      for (uint32_t p = 0; p < h.planes; ++p) {
        const uint8_t* plane = row.data() + p * plane_bytes;
        for (uint32_t x = 0; x < h.width; ++x)
          pixels[x] |= uint32_t{(plane[x >> 3] >> (7 - (x & 7))) & 1u} << p;
      }
    }
    uint8_t* o = result.bitmap->row(y);
    Rgb ham = palette.empty() ? Rgb{0, 0, 0} : palette[0];  // every HAM row starts from colour 0
    for (uint32_t x = 0; x < h.width; ++x, o += 3) {
      const uint32_t v = pixels[x];
      Rgb c{};
      switch (mode) {
        case Mode::Palette:
        case Mode::Ehb:
          // In range without a check: the palette has one entry for each value the planes can
          // form, 64 for EHB.
          c = palette[v];
          break;
        case Mode::Ham6: {
          // The top two of the six bits choose the action and the low four are the value: 0x2A is
          // action 2 with value 10, so red becomes 170 while green and blue stay as the previous
          // pixel left them.
          const auto value = static_cast<uint8_t>((v & 15) * 17);
          switch (v >> 4) {
            case 0: ham = palette[v & 15]; break;
            case 1: ham.b = value; break;
            case 2: ham.r = value; break;
            default: ham.g = value; break;
          }
          c = ham;
          break;
        }
        case Mode::Ham8: {
          // The six data bits land in the upper part of the component: 0x7F is action 1 with 63,
          // so blue becomes 252 plus its old low two bits.
          const auto high = static_cast<uint8_t>((v & 63) << 2);
          switch (v >> 6) {
            case 0: ham = palette[v & 63]; break;
            case 1: ham.b = static_cast<uint8_t>(high | (ham.b & 3)); break;
            case 2: ham.r = static_cast<uint8_t>(high | (ham.r & 3)); break;
            default: ham.g = static_cast<uint8_t>(high | (ham.g & 3)); break;
          }
          c = ham;
          break;
        }
        case Mode::Deep24:
          c = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
          break;
        case Mode::Deep32: {
          const auto a = static_cast<uint8_t>(v >> 24);
          c = {over_white(static_cast<uint8_t>(v), a), over_white(static_cast<uint8_t>(v >> 8), a),
               over_white(static_cast<uint8_t>(v >> 16), a)};
          break;
        }
      }
      o[0] = c.r;
      o[1] = c.g;
      o[2] = c.b;
    }
  }

  result.cregs.reserve(palette.size() * 3);
  // Three entries per colour, in red, green, blue order. EHB includes its 32 half-bright colours,
  // HAM lists just its base colours, and the deep modes leave the list empty.
  for (const Rgb& c : palette) {
    result.cregs.push_back(gun32(c.r));
    result.cregs.push_back(gun32(c.g));
    result.cregs.push_back(gun32(c.b));
  }
  *out = std::move(result);
  return true;
}
