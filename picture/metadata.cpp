#include "picture/metadata.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "base/system_library.h"
#include "picture/decoded_picture.h"

namespace {

constexpr std::string_view kExifId("Exif\0", 5);  // the sixth byte is 0, or 0xFF in some files
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kExtendedId("http://ns.adobe.com/xmp/extension/\0", 35);
constexpr std::size_t kGuidSize = 32;

bool starts_with(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool is_tiff_header(std::span<const uint8_t> b) {
  return b.size() >= 8 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The GUID the main packet gives as xmpNote:HasExtendedXMP, attribute or element; empty if
// none.
std::string extended_guid_named(std::string_view xmp) {
  const std::size_t at = xmp.find("HasExtendedXMP");
  if (at == std::string_view::npos) return {};
  std::size_t i = at + 14;
  for (int skipped = 0;
       i < xmp.size() && skipped < 16 && std::strchr("=\"' >\t\r\n", xmp[i]) && xmp[i] != '\0';
       ++i, ++skipped) {
  }
  if (xmp.size() - i < kGuidSize) return {};
  const std::string_view guid = xmp.substr(i, kGuidSize);
  if (!std::all_of(guid.begin(), guid.end(), is_hex)) return {};
  return std::string(guid);
}

// zlib data inflated to at most `limit` bytes; false if damaged or larger.
bool inflate_bounded(std::span<const uint8_t> in, std::size_t limit, std::vector<uint8_t>* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  out->clear();
  uint8_t buffer[16384];
  z.next_in = const_cast<Bytef*>(in.data());
  // PNG chunks are under 2^31 bytes; a larger span is not one.
  if (in.size() > 0x7FFFFFFF) {
    inflateEnd(&z);
    return false;
  }
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  bool ok = true;
  while (rc != Z_STREAM_END) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      ok = false;
      break;
    }
    const std::size_t made = sizeof buffer - z.avail_out;
    if (out->size() + made > limit) {
      ok = false;
      break;
    }
    out->insert(out->end(), buffer, buffer + made);
    // No input left and nothing made: a stream cut short.
    if (rc == Z_OK && made == 0 && z.avail_in == 0) {
      ok = false;
      break;
    }
  }
  inflateEnd(&z);
  return ok;
}

// The bytes of a raw profile ("\n<name>\n <length>\n<hex digits, broken into lines>"), at
// most `limit`; false if it does not read as one.
bool decode_raw_profile(std::span<const uint8_t> text, std::size_t limit,
                        std::vector<uint8_t>* out) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() &&
           (text[i] == '\n' || text[i] == '\r' || text[i] == ' ' || text[i] == '\t'))
      ++i;
  };
  skip_space();
  while (i < text.size() && text[i] != '\n') ++i;  // the profile's name
  skip_space();
  uint64_t length = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    length = length * 10 + (text[i++] - '0');
    digits = true;
    if (length > limit) return false;
  }
  if (!digits || length == 0) return false;
  out->clear();
  out->reserve(length);
  int high = -1;
  for (; i < text.size() && out->size() < length; ++i) {
    const char c = static_cast<char>(text[i]);
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (!is_hex(c)) return false;
    if (high < 0) {
      high = hex_value(c);
    } else {
      out->push_back(static_cast<uint8_t>(high << 4 | hex_value(c)));
      high = -1;
    }
  }
  return out->size() == length;
}

uint32_t read_be32(const uint8_t* p) { return be32(p); }

// One text chunk's keyword and its text, inflated when the chunk says so; false for a chunk
// that does not read.
bool png_text(std::string_view type, std::span<const uint8_t> data, std::size_t limit,
              std::string* keyword, std::vector<uint8_t>* text) {
  const auto* nul = static_cast<const uint8_t*>(
      std::memchr(data.data(), 0, std::min<std::size_t>(data.size(), 80)));
  if (nul == nullptr) return false;
  keyword->assign(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::size_t>(nul - data.data()));
  std::span<const uint8_t> rest = data.subspan(static_cast<std::size_t>(nul - data.data()) + 1);
  if (type == "tEXt") {
    if (rest.size() > limit) return false;
    text->assign(rest.begin(), rest.end());
    return true;
  }
  if (type == "zTXt") {
    if (rest.empty() || rest[0] != 0) return false;
    return inflate_bounded(rest.subspan(1), limit, text);
  }
  // iTXt: compression flag, method, language tag, translated keyword, text.
  if (rest.size() < 2 || rest[1] != 0 || rest[0] > 1) return false;
  const bool compressed = rest[0] == 1;
  rest = rest.subspan(2);
  for (int field = 0; field < 2; ++field) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
    if (end == nullptr) return false;
    rest = rest.subspan(static_cast<std::size_t>(end - rest.data()) + 1);
  }
  if (compressed) return inflate_bounded(rest, limit, text);
  if (rest.size() > limit) return false;
  text->assign(rest.begin(), rest.end());
  return true;
}

}  // namespace

bool set_exif_block(Metadata* metadata, std::span<const uint8_t> block, ExifFraming framing) {
  if (framing == ExifFraming::OffsetHeader) {
    if (block.size() < 4) return false;
    const uint32_t offset = read_be32(block.data());
    if (offset > block.size() - 4) return false;
    block = block.subspan(4 + offset);
  }
  if (framing != ExifFraming::Tiff && starts_with(block, kExifId) && block.size() >= 6) {
    block = block.subspan(6);
  }
  if (!is_tiff_header(block) || block.size() > kMaxExifBytes) return false;
  try {
    metadata->exif.assign(block.begin(), block.end());
  } catch (const std::bad_alloc&) {
    metadata->exif.clear();
    return false;
  }
  return true;
}

bool set_xmp_packet(Metadata* metadata, std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxXmpBytes ||
      std::memchr(packet.data(), 0, packet.size()) != nullptr) {
    return false;
  }
  try {
    metadata->xmp.assign(reinterpret_cast<const char*>(packet.data()), packet.size());
  } catch (const std::bad_alloc&) {
    metadata->xmp.clear();
    return false;
  }
  return true;
}

void JpegMetadataCollector::add_app1(std::span<const uint8_t> payload) {
  try {
    if (starts_with(payload, kExifId) && payload.size() >= 6) {
      if (!have_exif_)
        have_exif_ = set_exif_block(&metadata_, payload.subspan(6), ExifFraming::Tiff);
      return;
    }
    if (starts_with(payload, kXmpId)) {
      if (!have_xmp_) have_xmp_ = set_xmp_packet(&metadata_, payload.subspan(kXmpId.size()));
      return;
    }
    if (!starts_with(payload, kExtendedId) || payload.size() < kExtendedId.size() + kGuidSize + 8)
      return;
    const uint8_t* p = payload.data() + kExtendedId.size();
    const std::string guid(reinterpret_cast<const char*>(p), kGuidSize);
    const uint32_t full_size = read_be32(p + kGuidSize);
    const uint32_t offset = read_be32(p + kGuidSize + 4);
    const std::span<const uint8_t> bytes = payload.subspan(kExtendedId.size() + kGuidSize + 8);
    if (full_size > kMaxXmpBytes || offset > full_size || bytes.size() > full_size - offset ||
        extended_held_ + bytes.size() > kMaxXmpBytes) {
      return;
    }
    auto group = std::find_if(extended_.begin(), extended_.end(),
                              [&](const Extended& e) { return e.guid == guid; });
    if (group == extended_.end()) {
      extended_.push_back({guid, full_size, {}});
      group = extended_.end() - 1;
    }
    if (group->full_size != full_size) return;
    group->parts.push_back({offset, {bytes.begin(), bytes.end()}});
    extended_held_ += bytes.size();
  } catch (const std::bad_alloc&) {
    // What came so far stays; the rest of the metadata is lost, never the picture.
  }
}

Metadata JpegMetadataCollector::finish() {
  Metadata result = std::move(metadata_);
  metadata_ = {};
  const std::string guid = extended_guid_named(result.xmp);
  for (Extended& group : extended_) {
    if (guid.empty() || !std::equal(guid.begin(), guid.end(), group.guid.begin(), group.guid.end(),
                                    [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
      continue;
    }
    std::sort(group.parts.begin(), group.parts.end(),
              [](const Part& a, const Part& b) { return a.offset < b.offset; });
    std::string packet;
    try {
      packet.reserve(group.full_size);
      for (const Part& part : group.parts) {
        if (part.offset < packet.size()) continue;  // a part sent twice
        if (part.offset > packet.size()) break;     // a part missing
        packet.append(reinterpret_cast<const char*>(part.bytes.data()), part.bytes.size());
      }
    } catch (const std::bad_alloc&) {
      packet.clear();
    }
    if (packet.size() == group.full_size && packet.find('\0') == std::string::npos)
      result.xmp_extended = std::move(packet);
    break;
  }
  extended_.clear();
  extended_held_ = 0;
  have_exif_ = have_xmp_ = false;
  return result;
}

Metadata read_jpeg_metadata(std::span<const uint8_t> file) {
  JpegMetadataCollector collector;
  if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return {};
  std::size_t i = 2;
  while (i + 4 <= file.size()) {
    if (file[i] != 0xFF) break;  // not a marker where one must be: stop reading
    const uint8_t marker = file[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // EOI, or the first scan: no headers follow
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 || marker == 0xD8) {
      i += 2;
      continue;
    }
    const std::size_t length = be16(&file[i + 2]);
    if (length < 2 || length > file.size() - i - 2) break;
    if (marker == 0xE1) collector.add_app1(file.subspan(i + 4, length - 2));
    i += 2 + length;
  }
  return collector.finish();
}

Metadata read_png_metadata(std::span<const uint8_t> file) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Metadata metadata;
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return metadata;
  bool have_exif = false, have_xmp = false;
  std::size_t i = 8;
  std::string keyword;
  std::vector<uint8_t> text, bytes;
  while (file.size() - i >= 12) {
    const std::size_t chunk = i;
    const uint32_t length = read_be32(&file[i]);
    if (length > file.size() - i - 12) break;
    const std::string_view type(reinterpret_cast<const char*>(&file[i + 4]), 4);
    const std::span<const uint8_t> data = file.subspan(i + 8, length);
    const uint32_t crc = read_be32(&file[i + 8 + length]);
    i += 12 + std::size_t{length};
    if (type == "IEND") break;
    const bool exif_chunk = type == "eXIf";
    const bool text_chunk = type == "tEXt" || type == "zTXt" || type == "iTXt";
    if ((!exif_chunk && !text_chunk) || (have_exif && have_xmp)) continue;
    // A damaged chunk is dropped, as a PNG reader drops an ancillary chunk.
    if (crc32(crc32(0, &file[chunk + 4], 4), data.data(), length) != crc) continue;
    try {
      if (exif_chunk) {
        if (!have_exif) have_exif = set_exif_block(&metadata, data, ExifFraming::Tiff);
        continue;
      }
      if (!png_text(type, data, 3 * kMaxXmpBytes, &keyword, &text)) continue;
      if (keyword == "XML:com.adobe.xmp" && type == "iTXt") {
        if (!have_xmp) have_xmp = set_xmp_packet(&metadata, text);
      } else if (keyword == "Raw profile type exif" || keyword == "Raw profile type APP1") {
        if (!have_exif && decode_raw_profile(text, kMaxExifBytes + 6, &bytes))
          have_exif = set_exif_block(&metadata, bytes, ExifFraming::MaybeExifId);
      } else if (keyword == "Raw profile type xmp") {
        if (!have_xmp && decode_raw_profile(text, kMaxXmpBytes, &bytes))
          have_xmp = set_xmp_packet(&metadata, bytes);
      }
    } catch (const std::bad_alloc&) {
      // The rest of the metadata is lost, never the picture.
    }
  }
  return metadata;
}

namespace {

using Bytes = std::span<const uint8_t>;

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

bool type_is(const uint8_t* p, std::string_view type) {
  return std::memcmp(p, type.data(), 4) == 0;
}

// A RIFF file's chunks "EXIF" and "XMP ", each padded to an even size.
Metadata read_webp_metadata(Bytes file) {
  Metadata metadata;
  const std::size_t end = std::min<std::size_t>(file.size(), std::size_t{le32(&file[4])} + 8);
  if (end < 12) return metadata;
  bool have_exif = false, have_xmp = false;
  std::size_t i = 12;
  while (end - i >= 8 && !(have_exif && have_xmp)) {
    const uint32_t size = le32(&file[i + 4]);
    if (size > end - i - 8) break;
    const Bytes data = file.subspan(i + 8, size);
    if (type_is(&file[i], "EXIF") && !have_exif)
      have_exif = set_exif_block(&metadata, data, ExifFraming::MaybeExifId);
    else if (type_is(&file[i], "XMP ") && !have_xmp)
      have_xmp = set_xmp_packet(&metadata, data);
    const std::size_t step = std::size_t{8} + size + (size & 1);
    if (step > end - i) break;
    i += step;
  }
  return metadata;
}

// The boxes of an ISOBMFF area (HEIF, AVIF, the JPEG XL container) one by one: `visit` gets
// each box's type and contents and returns false to stop. A box that does not fit ends the
// walk; size 0 runs to the end of the area, as the format says.
template <typename Visit>
void for_each_box(Bytes area, Visit&& visit) {
  std::size_t i = 0;
  while (area.size() - i >= 8) {
    uint64_t size = be32(&area[i]);
    std::size_t header = 8;
    if (size == 1) {
      if (area.size() - i < 16) return;
      size = be64(&area[i + 8]);
      header = 16;
    } else if (size == 0) {
      size = area.size() - i;
    }
    if (size < header || size > area.size() - i) return;
    const std::string_view type(reinterpret_cast<const char*>(&area[i + 4]), 4);
    if (!visit(type, area.subspan(i + header, static_cast<std::size_t>(size) - header))) return;
    i += static_cast<std::size_t>(size);
  }
}

// A big-endian field of 0, 2, 4 or 8 bytes at `*at` in `box`, moving past it; false past the
// end.
bool take(Bytes box, std::size_t* at, unsigned bytes, uint64_t* value) {
  if (box.size() < *at || box.size() - *at < bytes) return false;
  const uint8_t* p = box.data() + *at;
  switch (bytes) {
    case 0: *value = 0; break;
    case 2: *value = be16(p); break;
    case 4: *value = be32(p); break;
    case 8: *value = be64(p); break;
    default: return false;
  }
  *at += bytes;
  return true;
}

// A NUL-terminated string of an item info entry at `*at`, moving past it; empty and at the end
// when the box ends first (a missing optional field).
std::string_view take_string(Bytes box, std::size_t* at) {
  if (*at >= box.size()) return {};
  const auto* start = reinterpret_cast<const char*>(box.data() + *at);
  const auto* nul = static_cast<const char*>(std::memchr(start, 0, box.size() - *at));
  const std::size_t length =
      nul == nullptr ? box.size() - *at : static_cast<std::size_t>(nul - start);
  *at += length + (nul == nullptr ? 0 : 1);
  return {start, length};
}

// The bytes of one item by its location entry (iloc), its extents joined, at most `limit`;
// empty when the entry is missing or does not fit the file.
std::vector<uint8_t> item_bytes(Bytes file, Bytes iloc, Bytes idat, uint32_t wanted,
                                std::size_t limit) {
  std::vector<uint8_t> out;
  if (iloc.size() < 6) return out;
  const unsigned version = iloc[0];
  if (version > 2) return out;
  const unsigned offset_size = iloc[4] >> 4, length_size = iloc[4] & 15;
  const unsigned base_size = iloc[5] >> 4, index_size = version > 0 ? iloc[5] & 15 : 0;
  for (const unsigned size : {offset_size, length_size, base_size, index_size})
    if (size != 0 && size != 4 && size != 8) return out;
  std::size_t at = 6;
  uint64_t items = 0;
  if (!take(iloc, &at, version < 2 ? 2 : 4, &items)) return out;
  // Fields of size 0 take no bytes: the count of extents walked keeps the walk bounded.
  uint64_t extents_walked = 0;
  for (uint64_t n = 0; n < items; ++n) {
    uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
    if (!take(iloc, &at, version < 2 ? 2 : 4, &id)) return {};
    if (version > 0 && !take(iloc, &at, 2, &method)) return {};
    if (!take(iloc, &at, 2, &reference) || !take(iloc, &at, base_size, &base) ||
        !take(iloc, &at, 2, &extents))
      return {};
    extents_walked += extents;
    if (extents_walked > 65536) return {};
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t index = 0, offset = 0, length = 0;
      if (!take(iloc, &at, index_size, &index) || !take(iloc, &at, offset_size, &offset) ||
          !take(iloc, &at, length_size, &length))
        return {};
      if (id != wanted) continue;
      // Only the file itself (method 0) and the meta box's idat (1) hold data here; a length
      // of 0 ("the rest") is not one a writer of metadata items uses.
      const Bytes source = (method & 15) == 0 ? file : idat;
      if ((method & 15) > 1 || reference != 0 || length == 0) return {};
      if (base > source.size() || offset > source.size() - base ||
          length > source.size() - base - offset || length > limit - out.size())
        return {};
      const Bytes extent = source.subspan(static_cast<std::size_t>(base + offset),
                                          static_cast<std::size_t>(length));
      out.insert(out.end(), extent.begin(), extent.end());
    }
    if (id == wanted) return out;
  }
  return {};
}

// A HEIF or AVIF file's Exif item (behind its offset header) and its XMP item (a 'mime' item
// of type application/rdf+xml), found through the meta box's item infos and locations.
Metadata read_heif_metadata(Bytes file) {
  Metadata metadata;
  Bytes meta;
  bool have_meta = false;
  for_each_box(file, [&](std::string_view type, Bytes body) {
    if (type != "meta") return true;
    meta = body;
    have_meta = true;
    return false;
  });
  if (!have_meta || meta.size() < 4) return metadata;
  Bytes iinf, iloc, idat;
  for_each_box(meta.subspan(4), [&](std::string_view type, Bytes body) {
    if (type == "iinf" && iinf.empty()) iinf = body;
    if (type == "iloc" && iloc.empty()) iloc = body;
    if (type == "idat" && idat.empty()) idat = body;
    return true;
  });
  if (iinf.size() < 4) return metadata;
  std::optional<uint32_t> exif_item, xmp_item;
  const std::size_t entries = iinf[0] == 0 ? 6 : 8;
  if (iinf.size() < entries) return metadata;
  for_each_box(iinf.subspan(entries), [&](std::string_view type, Bytes infe) {
    if (type != "infe" || infe.size() < 4 || infe[0] < 2) return true;
    std::size_t at = 4;
    uint64_t id = 0, protection = 0;
    if (!take(infe, &at, infe[0] == 2 ? 2 : 4, &id) || !take(infe, &at, 2, &protection) ||
        infe.size() - at < 4)
      return true;
    const std::string_view item_type(reinterpret_cast<const char*>(&infe[at]), 4);
    at += 4;
    if (protection != 0) return true;
    take_string(infe, &at);  // the item's name
    if (item_type == "Exif" && !exif_item) exif_item = static_cast<uint32_t>(id);
    if (item_type == "mime" && !xmp_item) {
      const std::string_view content_type = take_string(infe, &at);
      const std::string_view encoding = take_string(infe, &at);
      if (content_type == "application/rdf+xml" && encoding.empty())
        xmp_item = static_cast<uint32_t>(id);
    }
    return !(exif_item && xmp_item);
  });
  try {
    if (exif_item) {
      const std::vector<uint8_t> block =
          item_bytes(file, iloc, idat, *exif_item, kMaxExifBytes + 4 + 6);
      set_exif_block(&metadata, block, ExifFraming::OffsetHeader);
    }
    if (xmp_item) {
      const std::vector<uint8_t> packet = item_bytes(file, iloc, idat, *xmp_item, kMaxXmpBytes);
      set_xmp_packet(&metadata, packet);
    }
  } catch (const std::bad_alloc&) {
    // The rest of the metadata is lost, never the picture.
  }
  return metadata;
}

// libbrotlidec, opened for the first JPEG XL file with a compressed metadata box (libjxl
// depends on it, so it is there wherever JPEG XL is read).
struct Brotli {
  decltype(&::BrotliDecoderCreateInstance) create = nullptr;
  decltype(&::BrotliDecoderDecompressStream) decompress = nullptr;
  decltype(&::BrotliDecoderDestroyInstance) destroy = nullptr;
  bool ready = false;
};

const Brotli& brotli() {
  static const Brotli table = [] {
    Brotli t;
    void* library = open_system_library("libbrotlidec.so.1");
    if (library == nullptr) return t;
    t.ready = find_function(library, "BrotliDecoderCreateInstance", t.create) &&
              find_function(library, "BrotliDecoderDecompressStream", t.decompress) &&
              find_function(library, "BrotliDecoderDestroyInstance", t.destroy);
    return t;
  }();
  return table;
}

// Brotli data decompressed to at most `limit` bytes; false if damaged, cut short or larger.
bool unbrotli_bounded(Bytes in, std::size_t limit, std::vector<uint8_t>* out) {
  const Brotli& b = brotli();
  out->clear();
  if (!b.ready) return false;
  BrotliDecoderState* state = b.create(nullptr, nullptr, nullptr);
  if (state == nullptr) return false;
  std::size_t available_in = in.size();
  const uint8_t* next_in = in.data();
  uint8_t buffer[16384];
  bool ok = false;
  for (;;) {
    std::size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    const BrotliDecoderResult rc =
        b.decompress(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t made = sizeof buffer - available_out;
    if (made > limit - out->size()) break;
    out->insert(out->end(), buffer, buffer + made);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      ok = true;
      break;
    }
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;  // damaged, or cut short
  }
  b.destroy(state);
  if (!ok) out->clear();
  return ok;
}

// A JPEG XL container's "Exif" box (behind its offset header) and "xml " box, each also when
// Brotli-compressed in a "brob" box. A bare codestream has neither.
Metadata read_jxl_metadata(Bytes file) {
  Metadata metadata;
  bool have_exif = false, have_xmp = false;
  std::vector<uint8_t> inflated;
  for_each_box(file, [&](std::string_view type, Bytes body) {
    try {
      if (type == "brob" && body.size() >= 4) {
        const std::string_view inner(reinterpret_cast<const char*>(body.data()), 4);
        const bool exif = inner == "Exif" && !have_exif, xmp = inner == "xml " && !have_xmp;
        if ((exif || xmp) &&
            unbrotli_bounded(body.subspan(4), exif ? kMaxExifBytes + 4 + 6 : kMaxXmpBytes,
                             &inflated)) {
          if (exif) have_exif = set_exif_block(&metadata, inflated, ExifFraming::OffsetHeader);
          if (xmp) have_xmp = set_xmp_packet(&metadata, inflated);
        }
      } else if (type == "Exif" && !have_exif) {
        have_exif = set_exif_block(&metadata, body, ExifFraming::OffsetHeader);
      } else if (type == "xml " && !have_xmp) {
        have_xmp = set_xmp_packet(&metadata, body);
      }
    } catch (const std::bad_alloc&) {
      // The rest of the metadata is lost, never the picture.
    }
    return !(have_exif && have_xmp);
  });
  return metadata;
}

// A Photoshop file's image resources 1058 (EXIF) and 1060 (XMP): "8BIM" blocks of an id, a
// Pascal name padded to an even size, and data padded to an even size.
Metadata read_psd_metadata(Bytes file) {
  Metadata metadata;
  if (file.size() < 30) return metadata;
  const uint32_t colour_data = be32(&file[26]);
  if (colour_data > file.size() - 30 || file.size() - 30 - colour_data < 4) return metadata;
  std::size_t at = 30 + std::size_t{colour_data};
  const uint32_t length = be32(&file[at]);
  at += 4;
  if (length > file.size() - at) return metadata;
  const Bytes section = file.subspan(at, length);
  bool have_exif = false, have_xmp = false;
  std::size_t i = 0;
  while (section.size() - i >= 12 && !(have_exif && have_xmp)) {
    const uint32_t id = be16(&section[i + 4]);
    const std::size_t name = (std::size_t{section[i + 6]} + 2) & ~std::size_t{1};
    if (name + 4 > section.size() - i - 6) break;
    const std::size_t data_at = i + 6 + name + 4;
    const uint32_t size = be32(&section[data_at - 4]);
    if (size > section.size() - data_at) break;
    if (type_is(&section[i], "8BIM")) {
      const Bytes data = section.subspan(data_at, size);
      if (id == 1058 && !have_exif)
        have_exif = set_exif_block(&metadata, data, ExifFraming::MaybeExifId);
      else if (id == 1060 && !have_xmp)
        have_xmp = set_xmp_packet(&metadata, data);
    }
    const std::size_t step = std::size_t{size} + (size & 1);
    if (step > section.size() - data_at) break;
    i = data_at + step;
  }
  return metadata;
}

// The TIFF structure of a file (TIFF, and the camera raw formats built on it), read for the
// entries that describe the photo, never for pixels. Only IFD0 and the IFDs it points to are
// read, never a chain of IFDs, so no loop can form.
class TiffFile {
 public:
  explicit TiffFile(Bytes file) : file_(file), big_(file[0] == 'M') {}

  bool big_endian() const { return big_; }
  uint32_t u16(std::size_t at) const {
    return big_ ? be16(&file_[at]) : uint32_t{file_[at]} | uint32_t{file_[at + 1]} << 8;
  }
  uint32_t u32(std::size_t at) const { return big_ ? be32(&file_[at]) : le32(&file_[at]); }

  struct Entry {
    uint32_t tag, type, count;
    Bytes value;  // in the file's byte order
  };

  // The entries of the IFD at `offset` whose values lie within the file; entries of unknown
  // types, or that do not fit, are left out. False if the IFD itself does not fit.
  bool entries(uint32_t offset, std::vector<Entry>* out) const {
    out->clear();
    if (offset < 8 || offset > file_.size() || file_.size() - offset < 2) return false;
    const uint32_t count = u16(offset);
    if (std::size_t{count} * 12 > file_.size() - offset - 2) return false;
    for (uint32_t n = 0; n < count; ++n) {
      const std::size_t at = offset + 2 + std::size_t{n} * 12;
      Entry e{u16(at), u16(at + 2), u32(at + 4), {}};
      static constexpr uint8_t kTypeSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
      if (e.type == 0 || e.type >= std::size(kTypeSize) || e.count == 0) continue;
      const uint64_t size = uint64_t{kTypeSize[e.type]} * e.count;
      if (size <= 4) {
        e.value = file_.subspan(at + 8, static_cast<std::size_t>(size));
      } else {
        const uint32_t value_at = u32(at + 8);
        if (value_at > file_.size() || size > file_.size() - value_at) continue;
        e.value = file_.subspan(value_at, static_cast<std::size_t>(size));
      }
      out->push_back(e);
    }
    return true;
  }

 private:
  Bytes file_;
  bool big_;
};

// Appends one IFD of `entries` (sorted by tag) and their values to `out`, in the file's byte
// order; `pointers` gets, for each entry, where its value field lies in `out`.
void write_ifd(const TiffFile& tiff, const std::vector<TiffFile::Entry>& entries,
               std::vector<uint8_t>* out, std::vector<std::size_t>* pointers) {
  const auto put = [&](std::size_t at, uint32_t v, unsigned bytes) {
    for (unsigned k = 0; k < bytes; ++k) {
      const unsigned shift = tiff.big_endian() ? 8 * (bytes - 1 - k) : 8 * k;
      (*out)[at + k] = static_cast<uint8_t>(v >> shift);
    }
  };
  const std::size_t start = out->size();
  out->resize(start + 2 + entries.size() * 12 + 4, 0);
  put(start, static_cast<uint32_t>(entries.size()), 2);
  pointers->clear();
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const TiffFile::Entry& e = entries[n];
    const std::size_t at = start + 2 + n * 12;
    put(at, e.tag, 2);
    put(at + 2, e.type, 2);
    put(at + 4, e.count, 4);
    pointers->push_back(at + 8);
    if (e.value.size() <= 4) {
      std::copy(e.value.begin(), e.value.end(), out->begin() + static_cast<std::ptrdiff_t>(at + 8));
      continue;
    }
    put(at + 8, static_cast<uint32_t>(out->size()), 4);
    out->insert(out->end(), e.value.begin(), e.value.end());
    if (out->size() & 1) out->push_back(0);
  }
}

constexpr uint32_t kExifIfdTag = 0x8769, kGpsIfdTag = 0x8825, kXmpTag = 700;

// A compact EXIF block of a TIFF structure: its IFD0 entries that describe the photo, the
// Exif IFD (without the maker note, whose offsets point into the old file, and the
// interoperability IFD) and the GPS IFD, with offsets made for the block.
Metadata read_tiff_metadata(Bytes file) {
  Metadata metadata;
  const TiffFile tiff(file);
  std::vector<TiffFile::Entry> ifd0, exif, gps;
  if (!tiff.entries(tiff.u32(4), &ifd0)) return metadata;
  std::size_t budget = kMaxExifBytes - 8 - 3 * 6;  // the header, and three IFDs' counts and ends
  // Entries go while their IFD and values fit the block.
  const auto keep = [&](const TiffFile::Entry& e) {
    const std::size_t cost = 12 + (e.value.size() > 4 ? e.value.size() + 1 : 0);
    if (cost > budget) return false;
    budget -= cost;
    return true;
  };
  std::vector<TiffFile::Entry> kept0, all;
  // A sub-IFD keeps only the tags of its kind: the Exif IFD's are all from 0x8000 on, the GPS
  // IFD's below 0x20; a pointer to another IFD (IFD0 itself, say) gives nothing of that one.
  const auto sub_ifd = [&](const TiffFile::Entry& e, std::vector<TiffFile::Entry>* out) {
    const bool gps_kind = e.tag == kGpsIfdTag;
    out->clear();
    if ((e.type != 4 && e.type != 13) || e.count != 1) return false;
    const uint32_t offset = tiff.big_endian() ? be32(e.value.data()) : le32(e.value.data());
    if (!tiff.entries(offset, &all)) return false;
    for (const TiffFile::Entry& sub : all) {
      const bool pointer = sub.type == 13 || sub.tag == kExifIfdTag || sub.tag == kGpsIfdTag ||
                           sub.tag == 0xA005 || sub.tag == 0x927C;
      const bool its_kind = gps_kind ? sub.tag < 0x20 : sub.tag >= 0x8000;
      if (!pointer && its_kind && keep(sub)) out->push_back(sub);
    }
    return true;
  };
  bool have_xmp = false;
  for (const TiffFile::Entry& e : ifd0) {
    switch (e.tag) {
      case 0x010E:  // ImageDescription
      case 0x010F:  // Make
      case 0x0110:  // Model
      case 0x0112:  // Orientation
      case 0x0131:  // Software
      case 0x0132:  // DateTime
      case 0x013B:  // Artist
      case 0x8298:  // Copyright
        if (keep(e)) kept0.push_back(e);
        break;
      case kExifIfdTag:
        if (exif.empty() && sub_ifd(e, &exif) && !exif.empty() && keep(e)) kept0.push_back(e);
        break;
      case kGpsIfdTag:
        if (gps.empty() && sub_ifd(e, &gps) && !gps.empty() && keep(e)) kept0.push_back(e);
        break;
      case kXmpTag:
        if (!have_xmp && (e.type == 1 || e.type == 7))
          have_xmp = set_xmp_packet(&metadata, e.value);
        break;
      default:
        break;
    }
  }
  const auto by_tag = [](const TiffFile::Entry& a, const TiffFile::Entry& b) {
    return a.tag < b.tag;
  };
  for (auto* list : {&kept0, &exif, &gps}) std::stable_sort(list->begin(), list->end(), by_tag);
  // The Orientation and the Software every writer of TIFF sets are no camera data: a file
  // with only those has none to carry.
  if (std::all_of(kept0.begin(), kept0.end(),
                  [](const TiffFile::Entry& e) { return e.tag == 0x0112 || e.tag == 0x0131; }))
    return metadata;
  try {
    std::vector<uint8_t> block = tiff.big_endian()
                                     ? std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}
                                     : std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0};
    std::vector<std::size_t> fields0, fields;
    write_ifd(tiff, kept0, &block, &fields0);
    for (std::size_t n = 0; n < kept0.size(); ++n) {
      const bool is_exif = kept0[n].tag == kExifIfdTag, is_gps = kept0[n].tag == kGpsIfdTag;
      if (!is_exif && !is_gps) continue;
      const uint32_t at = static_cast<uint32_t>(block.size());
      for (unsigned k = 0; k < 4; ++k)
        block[fields0[n] + k] =
            static_cast<uint8_t>(at >> (tiff.big_endian() ? 8 * (3 - k) : 8 * k));
      write_ifd(tiff, is_exif ? exif : gps, &block, &fields);
    }
    set_exif_block(&metadata, block, ExifFraming::Tiff);
  } catch (const std::bad_alloc&) {
    metadata.exif.clear();
  }
  return metadata;
}

bool is_tiff_structure(Bytes b) {
  if (b.size() < 8) return false;
  const bool intel = b[0] == 'I' && b[1] == 'I', motorola = b[0] == 'M' && b[1] == 'M';
  return (intel && ((b[2] == 42 && b[3] == 0) || (b[2] == 'R' && b[3] == 'O') ||
                    (b[2] == 'U' && b[3] == 0))) ||
         (motorola && ((b[2] == 0 && b[3] == 42) || (b[2] == 'O' && b[3] == 'R')));
}

}  // namespace

Metadata read_metadata(std::span<const uint8_t> file) {
  if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8) return read_jpeg_metadata(file);
  if (file.size() >= 8 && file[0] == 0x89 && file[1] == 'P') return read_png_metadata(file);
  if (file.size() >= 12 && type_is(&file[0], "RIFF") && type_is(&file[8], "WEBP"))
    return read_webp_metadata(file);
  static constexpr uint8_t kJxlSignature[12] = {0,    0,    0,   12,   'J',  'X',
                                                'L',  ' ',  '\r', '\n', 0x87, '\n'};
  if (file.size() >= 12 && std::memcmp(file.data(), kJxlSignature, 12) == 0)
    return read_jxl_metadata(file);
  if (file.size() >= 12 && type_is(&file[4], "ftyp")) return read_heif_metadata(file);
  if (file.size() >= 26 && type_is(&file[0], "8BPS") && (file[5] == 1 || file[5] == 2) &&
      file[4] == 0)
    return read_psd_metadata(file);
  if (is_tiff_structure(file)) return read_tiff_metadata(file);
  return {};
}
