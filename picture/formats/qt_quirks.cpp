#include "picture/formats/qt_quirks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "picture/formats/gif_frame.h"

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool pnm_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// netpbm's header: numbers in decimal, each after white space and comments ('#' up to the
// end of the line); the byte after the last number ends it, and a comment there counts as
// the line end that closes it.
bool rewrite_pnm(std::span<const uint8_t> d, std::vector<uint8_t>* out) {
  if (d.size() < 3 || d[0] != 'P' || d[1] < '1' || d[1] > '6') return false;
  const int fields = d[1] == '1' || d[1] == '4' ? 2 : 3;
  bool comments = false;
  std::size_t pos = 2;
  // True if the comment's line ends before the data does.
  auto skip_comment = [&]() {
    comments = true;
    while (pos < d.size() && d[pos] != '\n' && d[pos] != '\r') ++pos;
    if (pos == d.size()) return false;
    ++pos;
    return true;
  };
  std::string header = {'P', static_cast<char>(d[1])};
  for (int f = 0; f < fields; ++f) {
    while (pos < d.size() && (pnm_space(d[pos]) || d[pos] == '#')) {
      if (d[pos] == '#') {
        skip_comment();
      } else {
        ++pos;
      }
    }
    const std::size_t start = pos;
    while (pos < d.size() && d[pos] >= '0' && d[pos] <= '9' && pos - start < 10) ++pos;
    // Anything else is for Qt's reader to refuse as it does.
    if (pos == start) return false;
    header += f == 1 ? ' ' : '\n';
    header.append(reinterpret_cast<const char*>(&d[start]), pos - start);
  }
  if (pos >= d.size()) return false;
  if (d[pos] == '#') {
    if (!skip_comment()) return false;
  } else if (pnm_space(d[pos])) {
    ++pos;
  } else {
    return false;
  }
  // Plain PBM's pixels need no white space between them ("0110..."), which Qt's reader
  // wants: they get a space each.
  bool packed = false;
  if (d[1] == '1') {
    for (std::size_t i = pos; i + 1 < d.size() && !packed; ++i)
      packed = (d[i] == '0' || d[i] == '1') && (d[i + 1] == '0' || d[i + 1] == '1');
  }
  if (!comments && !packed) return false;
  header += '\n';
  out->assign(header.begin(), header.end());
  if (!packed) {
    out->insert(out->end(), d.begin() + static_cast<std::ptrdiff_t>(pos), d.end());
    return true;
  }
  for (; pos < d.size(); ++pos) {
    if (d[pos] == '#') {
      if (!skip_comment()) break;
      --pos;
    } else if (d[pos] == '0' || d[pos] == '1') {
      out->push_back(d[pos]);
      out->push_back(' ');
    } else if (!pnm_space(d[pos])) {
      out->push_back(d[pos]);  // for Qt's reader to refuse
    }
  }
  return true;
}

// The 52- and 56-byte headers end in the masks that the 108-byte header holds at the same
// place; what the larger one adds (the alpha mask for 52, the colour space) is filled in.
bool rewrite_bmp(std::span<const uint8_t> d, std::vector<uint8_t>* out) {
  constexpr std::size_t kFileHeader = 14, kV4 = 108;
  if (d.size() < kFileHeader + 4 || d[0] != 'B' || d[1] != 'M') return false;
  const uint32_t header = le32(&d[14]);
  const uint32_t offset = le32(&d[10]);
  if ((header != 52 && header != 56) || d.size() < kFileHeader + header || offset < kFileHeader + header ||
      offset > d.size())
    return false;
  const uint32_t added = static_cast<uint32_t>(kV4 - header);
  out->assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(kFileHeader + header));
  out->resize(kFileHeader + kV4, 0);
  put_le32(&(*out)[14], kV4);
  put_le32(&(*out)[kFileHeader + 56], 0x73524742);  // LCS_sRGB
  // The masks count only with BI_BITFIELDS and BI_ALPHABITFIELDS; Qt would apply them anyway.
  const uint32_t compression = le32(&d[30]);
  if (compression != 3 && compression != 6) std::fill(out->begin() + 54, out->begin() + 70, uint8_t{0});
  put_le32(&(*out)[2], static_cast<uint32_t>(std::min<uint64_t>(uint64_t{le32(&d[2])} + added, UINT32_MAX)));
  put_le32(&(*out)[10], offset + added);
  out->insert(out->end(), d.begin() + static_cast<std::ptrdiff_t>(kFileHeader + header), d.end());
  return true;
}

}  // namespace

bool rewrite_for_qt(std::span<const uint8_t> data, std::vector<uint8_t>* rewritten) {
  return rewrite_pnm(data, rewritten) || rewrite_bmp(data, rewritten);
}

bool gif_codes_in_table(std::span<const uint8_t> d, std::string* reason) {
  if (d.size() < 13 || std::memcmp(d.data(), "GIF", 3) != 0) return true;
  // Up to the first image; what is cut or unknown on the way is for Qt's reader to judge.
  const GifFrame frame = gif_first_frame(d);
  if (frame.image_data == 0) return true;
  std::size_t pos = frame.image_data;
  const uint32_t min_size = d[pos++];
  // Codes start one bit wider and grow to 12 bits: above 8 bits of colour index the format
  // has no room (and from 12 no code could be read). A bilevel picture's 1 is decodable.
  if (min_size < 1 || min_size > 8) {
    *reason = "damaged data: GIF LZW minimum code size " + std::to_string(min_size);
    return false;
  }

  const uint32_t clear = 1u << min_size, end = clear + 1;
  uint32_t next = clear + 2, size = min_size + 1;
  bool have_previous = false;
  uint32_t bits = 0, held = 0;
  while (pos < d.size()) {
    const std::size_t block = d[pos++];
    if (block == 0 || block > d.size() - pos) return true;
    for (std::size_t i = 0; i < block; ++i) {
      bits |= uint32_t{d[pos + i]} << held;
      held += 8;
      while (held >= size) {
        const uint32_t code = bits & ((1u << size) - 1);
        bits >>= size;
        held -= size;
        if (code == clear) {
          next = clear + 2;
          size = min_size + 1;
          have_previous = false;
          continue;
        }
        if (code == end) return true;
        // Only the entry being defined may be sent before it is in the table, and only when
        // there is a previous code to define it from.
        if (code > next || (code == next && !have_previous)) {
          *reason = "damaged data: GIF code " + std::to_string(code) + " is not in the code table (" +
                    std::to_string(next) + " entries)";
          return false;
        }
        // A full table stays as it is until a clear code: the codes go on at 12 bits.
        if (have_previous && next < 4096) {
          ++next;
          if (next == (1u << size) && size < 12) ++size;
        }
        have_previous = true;
      }
    }
    pos += block;
  }
  return true;
}
