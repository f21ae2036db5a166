#include "picture/metadata.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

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

Metadata read_metadata(std::span<const uint8_t> file) {
  if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8) return read_jpeg_metadata(file);
  if (file.size() >= 8 && file[0] == 0x89 && file[1] == 'P') return read_png_metadata(file);
  return {};
}
