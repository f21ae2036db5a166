/*
 * Turns a QOI stream into rows of three-byte pixels in one pass. Once the header and sizes pass,
 * each op changes one running pixel, which goes into a 64-entry colour table and is then written
 * out over white, once or as a run. The pixel and table keep uncomposited colours, because later
 * ops build on them. The caller's picture is replaced only after the end marker matches, so a
 * failed or stopped read leaves it alone.
 */
#include "picture/formats/qoi_reader.h"

#include <cstring>

#include "base/stop_request.h"

namespace {

constexpr std::size_t kHeaderBytes = 14;
constexpr uint8_t kEndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kOpRgb = 0xFE, kOpRgba = 0xFF;
constexpr uint8_t kOpIndex = 0x00, kOpDiff = 0x40, kOpLuma = 0x80, kOpRun = 0xC0;

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Opaque black gives 255 * 11 = 2805, so slot 53.
std::size_t hash(const Rgba& c) { return (c.r * 3u + c.g * 5u + c.b * 7u + c.a * 11u) % 64; }

bool damaged(std::string* reason, const char* why) {
  *reason = std::string("damaged data: ") + why;
  return false;
}

}  // namespace

bool looks_like_qoi(std::span<const uint8_t> d) { return d.size() >= 4 && std::memcmp(d.data(), "qoif", 4) == 0; }

bool decode_qoi(std::span<const uint8_t> d, DecodedPicture* out, std::string* reason, std::size_t limit_bytes) {
  if (d.size() < kHeaderBytes || !looks_like_qoi(d)) return damaged(reason, "QOI header cut short");
  const uint32_t width = be32(&d[4]), height = be32(&d[8]);
  const uint8_t channels = d[12];
  if (channels != 3 && channels != 4) return damaged(reason, "QOI with a channel count other than 3 or 4");
  if (!check_picture_size(width, height, limit_bytes, reason)) return false;
  const uint64_t total = uint64_t{width} * height;
  // One RUN byte stands for at most 62 pixels.
  if (d.size() - kHeaderBytes < (total + 61) / 62 + sizeof kEndMarker) return damaged(reason, "QOI data ends early");

  DecodedPicture result;
  if (!alloc_picture(&result, width, height, reason)) return false;
  Rgba index[64] = {};
  // Rgba defaults to opaque, but unused slots must read as transparent black; only the running
  // pixel starts opaque.
  for (Rgba& c : index) c.a = 0;
  Rgba px;
  std::size_t pos = kHeaderBytes;
  const std::size_t end = d.size();
  uint32_t x = 0, y = 0;
  uint8_t* o = result.bitmap->row(0);
  for (uint64_t done = 0; done < total;) {
    if (pos >= end) return damaged(reason, "QOI data ends early");
    const uint8_t op = d[pos++];
    uint32_t repeat = 1;
    // Tested before the two-bit tags, since 0xFE and 0xFF also carry the RUN tag; this caps runs
    // at 62.
    if (op == kOpRgb || op == kOpRgba) {
      const std::size_t n = op == kOpRgb ? 3 : 4;
      if (end - pos < n) return damaged(reason, "QOI data ends early");
      px.r = d[pos], px.g = d[pos + 1], px.b = d[pos + 2];
      if (op == kOpRgba) px.a = d[pos + 3];
      pos += n;
    } else {
      switch (op & 0xC0) {
        case kOpIndex:
          px = index[op];
          break;
        case kOpDiff:
          // The cast wraps modulo 256: red 0 with bits 00 (-2) becomes 254.
          px.r = static_cast<uint8_t>(px.r + ((op >> 4) & 3) - 2);
          px.g = static_cast<uint8_t>(px.g + ((op >> 2) & 3) - 2);
          px.b = static_cast<uint8_t>(px.b + (op & 3) - 2);
          break;
        case kOpLuma: {
          if (pos >= end) return damaged(reason, "QOI data ends early");
          const uint8_t second = d[pos++];
          const int dg = (op & 0x3F) - 32;
          // Red and blue move relative to green: bytes 0xA5 0x97 give dg = 5, red +6 and blue +4.
          px.r = static_cast<uint8_t>(px.r + dg + ((second >> 4) & 15) - 8);
          px.g = static_cast<uint8_t>(px.g + dg);
          px.b = static_cast<uint8_t>(px.b + dg + (second & 15) - 8);
          break;
        }
        case kOpRun:
          repeat = (op & 0x3Fu) + 1;
          // Keeps the write loop below inside the bitmap; done < total here, so the subtraction
          // cannot wrap.
          if (repeat > total - done) return damaged(reason, "a QOI run goes past the picture's end");
          break;
      }
    }
    // Runs store too: one at the very start puts opaque black in its slot.
    index[hash(px)] = px;
    const uint8_t a = channels == 4 ? px.a : 255;
    const uint8_t r = over_white(px.r, a), g = over_white(px.g, a), b = over_white(px.b, a);
    for (uint32_t i = 0; i < repeat; ++i) {
      o[0] = r, o[1] = g, o[2] = b;
      o += 3;
      if (++x == width) {
        x = 0;
        if (++y < height) o = result.bitmap->row(y);
        if (stop_requested()) {
          *reason = "stopped";
          return false;
        }
      }
    }
    done += repeat;
  }
  // Bytes after the marker are ignored.
  if (end - pos < sizeof kEndMarker || std::memcmp(d.data() + pos, kEndMarker, sizeof kEndMarker) != 0)
    return damaged(reason, "QOI end marker missing");
  *out = std::move(result);
  return true;
}
