#include "convert/metadata_write.h"

#include <algorithm>
#include <cstring>
#include <exiv2/error.hpp>
#include <exiv2/exif.hpp>
#include <exiv2/properties.hpp>
#include <exiv2/tags.hpp>
#include <exiv2/xmp_exiv2.hpp>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "picture/sandbox/child_decode.h"
#include "picture/decoded_picture.h"

namespace {

constexpr std::string_view kExifId("Exif\0\0", 6);
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
// A segment's payload after its 2-byte length.
constexpr std::size_t kJpegPayload = 65533;
constexpr std::size_t kMaxJpegExif = kJpegPayload - kExifId.size();

// IFD0 tags that describe the old file's structure, colour or raster, not the photo: strips,
// tiles, samples, colour description and profile, embedded XMP/IPTC/Photoshop blocks, GeoTIFF
// raster geometry, and (below) the DNG range.
constexpr uint16_t kStructureTags[] = {
    0x00FE, 0x00FF, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x0108, 0x0109, 0x010A, 0x0111,
    0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011C, 0x0122, 0x0123, 0x0124, 0x0125, 0x012D, 0x013D,
    0x013E, 0x013F, 0x0140, 0x0141, 0x0142, 0x0143, 0x0144, 0x0145, 0x014A, 0x014C, 0x014D, 0x014E,
    0x014F, 0x0150, 0x0152, 0x0153, 0x0154, 0x0155, 0x0156, 0x0200, 0x0201, 0x0202, 0x0203, 0x0205,
    0x0206, 0x0207, 0x0208, 0x0209, 0x0211, 0x0212, 0x0214, 0x02BC, 0x830E, 0x83BB, 0x8482, 0x85D8,
    0x8649, 0x8773, 0x87AF, 0x87B0, 0x87B1, 0x935C, 0xA480, 0xA481};

bool is_structure_tag(uint16_t tag) {
  if (tag >= 0xC612 && tag <= 0xCDFF) return true;  // DNG
  return std::find(std::begin(kStructureTags), std::end(kStructureTags), tag) !=
         std::end(kStructureTags);
}

// The groups a photo's EXIF is made of; everything else (IFD1's thumbnail, IFD2 and on, the
// sub-IFDs of a TIFF or raw file) shows or describes other pictures.
bool keeps_group(const std::string& group) {
  return group == "Image" || group == "Photo" || group == "Iop" || group == "GPSInfo" ||
         group == "MakerNote" || Exiv2::ExifTags::isMakerGroup(group);
}

std::vector<uint8_t> encode_exif(const Exiv2::ExifData& exif, Exiv2::ByteOrder order) {
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order, exif);
  return blob;
}

std::vector<uint8_t> exif_for_new_file(std::span<const uint8_t> block, MetadataChoice choice) {
  Exiv2::ExifData exif;
  const Exiv2::ByteOrder order =
      Exiv2::ExifParser::decode(exif, block.data(), static_cast<uint32_t>(block.size()));
  if (order == Exiv2::invalidByteOrder) return {};
  for (auto it = exif.begin(); it != exif.end();) {
    const std::string group = it->groupName();
    const bool drop = !keeps_group(group) || (group == "Image" && is_structure_tag(it->tag())) ||
                      (group == "Iop" && (it->tag() == 0x1001 || it->tag() == 0x1002)) ||
                      // Places in the old pixels, wrong once they are scaled or turned.
                      (group == "Photo" && (it->tag() == 0x9214 || it->tag() == 0xA214)) ||
                      (group == "GPSInfo" && choice == MetadataChoice::NoLocation);
    it = drop ? exif.erase(it) : std::next(it);
  }
  if (exif.empty()) return {};
  if (exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end())
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
  // Four-byte values the size goes into later (set_metadata_size).
  exif["Exif.Photo.PixelXDimension"] = uint32_t{0};
  exif["Exif.Photo.PixelYDimension"] = uint32_t{0};
  // The pixels are sRGB now, whatever the source's were.
  exif["Exif.Photo.ColorSpace"] = static_cast<uint16_t>(1);
  const auto index = exif.findKey(Exiv2::ExifKey("Exif.Iop.InteroperabilityIndex"));
  if (index != exif.end() && index->toString() != "R98") index->setValue("R98");

  std::vector<uint8_t> out = encode_exif(exif, order);
  if (out.size() > kMaxJpegExif) {
    // Only a maker note grows a photo's EXIF this far, and it is what a reader misses least.
    for (auto it = exif.begin(); it != exif.end();) {
      const std::string group = it->groupName();
      const bool maker = group == "MakerNote" || Exiv2::ExifTags::isMakerGroup(group) ||
                         (group == "Photo" && it->tag() == 0x927C);
      it = maker ? exif.erase(it) : std::next(it);
    }
    out = encode_exif(exif, order);
  }
  return out;
}

constexpr std::string_view kNsExif = "http://ns.adobe.com/exif/1.0/";
constexpr std::string_view kNsTiff = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view kNsPhotoshop = "http://ns.adobe.com/photoshop/1.0/";
constexpr std::string_view kNsIptcCore = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
constexpr std::string_view kNsIptcExt = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
constexpr std::string_view kNsXmp = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view kNsXmpNote = "http://ns.adobe.com/xmp/note/";
// Google's embedded depth maps, second pictures and motion-photo offsets: the old file's.
constexpr std::string_view kNsGooglePhotos = "http://ns.google.com/photos/1.0/";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_location(std::string_view ns, std::string_view property) {
  if (ns == kNsExif) return starts_with(property, "GPS");
  if (ns == kNsPhotoshop) return property == "City" || property == "State" || property == "Country";
  if (ns == kNsIptcCore) return property == "Location" || property == "CountryCode";
  if (ns == kNsIptcExt)
    return starts_with(property, "LocationCreated") || starts_with(property, "LocationShown");
  return false;
}

bool describes_old_file(std::string_view ns, std::string_view property) {
  return starts_with(ns, kNsGooglePhotos) || (ns == kNsXmpNote && property == "HasExtendedXMP") ||
         (ns == kNsXmp && starts_with(property, "Thumbnails")) ||
         (ns == kNsPhotoshop && property == "ICCProfile") ||
         // The size belongs to the EXIF, which is given the new one; a copy here would be stale.
         (ns == kNsExif &&
          (property == "PixelXDimension" || property == "PixelYDimension" ||
           starts_with(property, "SubjectArea") || starts_with(property, "SubjectLocation"))) ||
         (ns == kNsTiff && (property == "ImageWidth" || property == "ImageLength"));
}

std::string xmp_for_new_file(const std::string& packet, const std::string& extended,
                             MetadataChoice choice, bool with_extended = true) {
  Exiv2::XmpData xmp;
  if (Exiv2::XmpParser::decode(xmp, packet) != 0) return {};
  if (with_extended && !extended.empty()) {
    Exiv2::XmpData more;
    if (Exiv2::XmpParser::decode(more, extended) == 0) {
      for (const Exiv2::Xmpdatum& datum : more) {
        if (xmp.findKey(Exiv2::XmpKey(datum.key())) == xmp.end()) xmp.add(datum);
      }
    }
  }
  for (auto it = xmp.begin(); it != xmp.end();) {
    const std::string ns = Exiv2::XmpProperties::ns(it->groupName());
    const std::string property = it->tagName();
    const bool drop = describes_old_file(ns, property) ||
                      (choice == MetadataChoice::NoLocation && is_location(ns, property));
    it = drop ? xmp.erase(it) : std::next(it);
  }
  if (xmp.empty()) return {};
  const auto set_if_present = [&](const char* key, uint32_t value) {
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it != xmp.end()) it->setValue(std::to_string(value));
  };
  set_if_present("Xmp.tiff.Orientation", 1);
  set_if_present("Xmp.exif.ColorSpace", 1);
  std::string out;
  // The toolkit's default 2 KiB of padding is for editing in place; a new file has no use for it.
  if (Exiv2::XmpParser::encode(out, xmp, Exiv2::XmpParser::useCompactFormat, 1) != 0) return {};
  // One JPEG segment holds the main packet of a JPEG source; what its extended packet added
  // goes rather than all of it.
  if (with_extended && !extended.empty() && out.size() > kJpegPayload - kXmpId.size())
    return xmp_for_new_file(packet, extended, choice, false);
  return out;
}

// The work itself, for one thread at a time. The child calls it without the lock: it is a
// fork, and a lock some thread of the program held at that moment would never be let go.
Metadata rewrite_blocks(const Metadata& source, MetadataChoice choice) {
  Metadata made;
  if (choice == MetadataChoice::Strip || source.empty()) return made;
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  const bool xmp_ready = Exiv2::XmpParser::initialize();  // once; later calls only answer
  try {
    if (!source.exif.empty()) made.exif = exif_for_new_file(source.exif, choice);
  } catch (...) {
    // exiv2 reports a block it cannot follow by throwing: the new file goes without it.
    made.exif.clear();
  }
  try {
    if (xmp_ready && !source.xmp.empty())
      made.xmp = xmp_for_new_file(source.xmp, source.xmp_extended, choice);
  } catch (...) {
    made.xmp.clear();
  }
  // The namespaces a packet brought would otherwise stay registered for every later one.
  try {
    Exiv2::XmpProperties::unregisterNs();
  } catch (...) {
  }
  return made;
}

// The request the child gets and the answer it gives, as plain bytes.
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

bool take_bytes(std::span<const uint8_t>* in, std::size_t n, std::span<const uint8_t>* out) {
  if (in->size() < n) return false;
  *out = in->first(n);
  *in = in->subspan(n);
  return true;
}

bool take32(std::span<const uint8_t>* in, uint32_t* v) {
  std::span<const uint8_t> b;
  if (!take_bytes(in, 4, &b)) return false;
  *v = be32(b.data());
  return true;
}

void put_block(std::vector<uint8_t>* out, std::span<const uint8_t> block) {
  put32(out, static_cast<uint32_t>(block.size()));
  out->insert(out->end(), block.begin(), block.end());
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool take_block(std::span<const uint8_t>* in, std::span<const uint8_t>* block) {
  uint32_t n = 0;
  return take32(in, &n) && take_bytes(in, n, block);
}

int rewrite_in_child(std::span<const uint8_t> data, ChildSink& sink, std::string* reason,
                     std::size_t /*limit_bytes*/) {
  uint32_t choice = 0;
  std::span<const uint8_t> exif, xmp, extended;
  if (!take32(&data, &choice) || !take_block(&data, &exif) || !take_block(&data, &xmp) ||
      !take_block(&data, &extended)) {
    return 0;
  }
  Metadata source;
  source.exif.assign(exif.begin(), exif.end());
  source.xmp.assign(reinterpret_cast<const char*>(xmp.data()), xmp.size());
  source.xmp_extended.assign(reinterpret_cast<const char*>(extended.data()), extended.size());
  if (choice > static_cast<uint32_t>(MetadataChoice::Strip)) return 0;
  const Metadata made = rewrite_blocks(source, static_cast<MetadataChoice>(choice));
  std::vector<uint8_t> answer;
  put_block(&answer, made.exif);
  put_block(&answer, bytes_of(made.xmp));
  // The sandbox hands back a picture; one pixel carries the answer beside it.
  uint8_t* pixel = sink.picture(1, 1, answer, reason);
  if (pixel == nullptr) return 0;
  std::memset(pixel, 0, 3);
  return 1;
}

}  // namespace

Metadata prepare_metadata_here(const Metadata& source, MetadataChoice choice) {
  // exiv2's XMP toolkit keeps one namespace registry for the process.
  static std::mutex lock;
  const std::lock_guard<std::mutex> held(lock);
  return rewrite_blocks(source, choice);
}

Metadata prepare_metadata(const Metadata& source, MetadataChoice choice) {
  if (choice == MetadataChoice::Strip || source.empty()) return {};
  std::vector<uint8_t> request;
  try {
    request.reserve(16 + source.exif.size() + source.xmp.size() + source.xmp_extended.size());
    put32(&request, static_cast<uint32_t>(choice));
    put_block(&request, source.exif);
    put_block(&request, bytes_of(source.xmp));
    put_block(&request, bytes_of(source.xmp_extended));
  } catch (const std::bad_alloc&) {
    return {};
  }
  DecodedPicture pixel;
  std::string reason;
  // A photo's blocks take a millisecond; seconds mean a loop.
  const ChildDeadline deadline{std::chrono::milliseconds(2000), std::chrono::milliseconds(0)};
  const ChildOutcome outcome =
      decode_in_child(rewrite_in_child, request, &pixel, &reason, 4 * kMaxXmpBytes, deadline);
  if (outcome.end != ChildOutcome::End::Returned || outcome.verdict != 1) return {};
  std::span<const uint8_t> answer(outcome.extra);
  std::span<const uint8_t> exif, xmp;
  if (!take_block(&answer, &exif) || !take_block(&answer, &xmp)) return {};
  Metadata made;
  try {
    made.exif.assign(exif.begin(), exif.end());
    made.xmp.assign(reinterpret_cast<const char*>(xmp.data()), xmp.size());
  } catch (const std::bad_alloc&) {
    return {};
  }
  return made;
}

bool set_metadata_size(Metadata* metadata, uint32_t width, uint32_t height) {
  std::vector<uint8_t>& t = metadata->exif;
  if (t.empty()) return true;
  const bool little = t.size() >= 8 && t[0] == 'I';
  const auto rd16 = [&](std::size_t at) -> uint32_t {
    return little ? uint32_t{t[at]} | uint32_t{t[at + 1]} << 8 : uint32_t{t[at]} << 8 | t[at + 1];
  };
  const auto rd32 = [&](std::size_t at) -> uint32_t {
    return little ? rd16(at) | rd16(at + 2) << 16 : rd16(at) << 16 | rd16(at + 2);
  };
  // The entries of the IFD at `at`, if they lie within the block.
  const auto entries = [&](uint32_t at, std::size_t* count) {
    if (at < 8 || at > t.size() - 2) return false;
    *count = rd16(at);
    return *count * 12 <= t.size() - at - 2;
  };
  // The entry of `tag` holding one LONG (or IFD offset), or 0.
  const auto find = [&](uint32_t ifd, std::size_t count, uint32_t tag) -> std::size_t {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t e = ifd + 2 + i * 12;
      const uint32_t type = rd16(e + 2);
      if (rd16(e) == tag && (type == 4 || type == 13) && rd32(e + 4) == 1) return e;
    }
    return 0;
  };
  std::size_t count = 0, exif_count = 0;
  bool sized = false;
  if (t.size() >= 8 && entries(rd32(4), &count)) {
    const std::size_t pointer = find(rd32(4), count, 0x8769);
    const uint32_t exif_ifd = pointer != 0 ? rd32(pointer + 8) : 0;
    if (pointer != 0 && entries(exif_ifd, &exif_count)) {
      const std::size_t x = find(exif_ifd, exif_count, 0xA002);
      const std::size_t y = find(exif_ifd, exif_count, 0xA003);
      sized = x != 0 && y != 0;
      if (sized) {
        for (const auto& [entry, value] : {std::pair{x, width}, std::pair{y, height}}) {
          for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t shift = little ? 8 * i : 24 - 8 * i;
            t[entry + 8 + i] = static_cast<uint8_t>(value >> shift);
          }
        }
      }
    }
  }
  // A block whose size cannot be made true goes rather than tell the old one.
  if (!sized) t.clear();
  return sized;
}

Metadata metadata_for_new_file(const Metadata& source, MetadataChoice choice, uint32_t width,
                               uint32_t height) {
  Metadata made = prepare_metadata(source, choice);
  set_metadata_size(&made, width, height);
  return made;
}

std::vector<std::vector<uint8_t>> jpeg_metadata_segments(const Metadata& metadata) {
  std::vector<std::vector<uint8_t>> segments;
  if (!metadata.exif.empty() && metadata.exif.size() <= kMaxJpegExif) {
    std::vector<uint8_t>& s = segments.emplace_back(kExifId.begin(), kExifId.end());
    s.insert(s.end(), metadata.exif.begin(), metadata.exif.end());
  }
  if (!metadata.xmp.empty() && metadata.xmp.size() <= kJpegPayload - kXmpId.size()) {
    std::vector<uint8_t>& s = segments.emplace_back(kXmpId.begin(), kXmpId.end());
    s.insert(s.end(), metadata.xmp.begin(), metadata.xmp.end());
  }
  return segments;
}

std::vector<PngChunk> png_metadata_chunks(const Metadata& metadata) {
  std::vector<PngChunk> chunks;
  if (!metadata.exif.empty()) chunks.push_back({"eXIf", metadata.exif});
  if (!metadata.xmp.empty()) {
    static constexpr std::string_view kHeader("XML:com.adobe.xmp\0\0\0\0\0", 22);
    PngChunk& c = chunks.emplace_back(PngChunk{"iTXt", {kHeader.begin(), kHeader.end()}});
    c.data.insert(c.data.end(), metadata.xmp.begin(), metadata.xmp.end());
  }
  return chunks;
}
