// The metadata module's side (picarello-metadata.so): the rewrite of a source's EXIF and XMP
// for a new file through exiv2, which only this module maps. exiv2 has a record of faults
// on hostile blocks, so the program calls this only in a child (convert/metadata_write.h).
#include <algorithm>
#include <cstring>
#include <exiv2/error.hpp>
#include <exiv2/exif.hpp>
#include <exiv2/properties.hpp>
#include <exiv2/tags.hpp>
#include <exiv2/xmp_exiv2.hpp>
#include <iterator>
#include <map>
#include <nettle/md5.h>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "convert/module/metadata_module.h"

namespace {

constexpr std::string_view kExifId("Exif\0\0", 6);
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
  // What EXIF requires of a block that a source's, made by a lesser writer or cut down above,
  // may lack: the standard it follows, the components, and a resolution (the one readers
  // assume).
  const auto add_if_missing = [&](const char* key, Exiv2::TypeId type, const char* text) {
    if (exif.findKey(Exiv2::ExifKey(key)) != exif.end()) return;
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
    value->read(text);
    exif.add(Exiv2::ExifKey(key), value.get());
  };
  add_if_missing("Exif.Image.XResolution", Exiv2::unsignedRational, "72/1");
  add_if_missing("Exif.Image.YResolution", Exiv2::unsignedRational, "72/1");
  add_if_missing("Exif.Image.ResolutionUnit", Exiv2::unsignedShort, "2");
  add_if_missing("Exif.Image.YCbCrPositioning", Exiv2::unsignedShort, "1");
  add_if_missing("Exif.Photo.ExifVersion", Exiv2::undefined, "48 50 51 50");
  add_if_missing("Exif.Photo.ComponentsConfiguration", Exiv2::undefined, "1 2 3 0");
  add_if_missing("Exif.Photo.FlashpixVersion", Exiv2::undefined, "48 49 48 48");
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
                             MetadataChoice choice) {
  Exiv2::XmpData xmp;
  if (Exiv2::XmpParser::decode(xmp, packet) != 0) return {};
  if (!extended.empty()) {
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
  return out;
}

// The top-level property a datum belongs to: "Xmp.dc.subject" of "Xmp.dc.subject", and
// "Xmp.xmpMM.History" of "Xmp.xmpMM.History[2]/stEvt:action".
std::string top_level(const std::string& key) {
  const std::size_t name = key.find('.', 4);
  const std::size_t end = name == std::string::npos ? name : key.find_first_of("[/", name);
  return key.substr(0, end);
}

// The XMP specification's split of a packet too large for one JPEG segment: the largest
// top-level properties move to the extended part (a serialized packet without its wrapper)
// until the main packet, which names the extended one by its MD5, fits `main_limit`.
bool split_xmp(const std::string& packet, std::size_t main_limit, std::string* main,
               std::string* extended, std::string* guid) {
  Exiv2::XmpData all;
  if (Exiv2::XmpParser::decode(all, packet) != 0 || all.empty()) return false;
  std::map<std::string, std::size_t> sizes;
  for (const Exiv2::Xmpdatum& datum : all) {
    const std::string key = datum.key();
    if (starts_with(key, "Xmp.xmpNote.")) continue;  // the main packet's own
    sizes[top_level(key)] += key.size() + datum.size() + 16;
  }
  std::vector<std::pair<std::size_t, std::string>> largest;
  for (const auto& [key, size] : sizes) largest.emplace_back(size, key);
  std::sort(largest.rbegin(), largest.rend());

  const std::string placeholder(32, '0');
  Exiv2::XmpData kept = all;
  Exiv2::XmpData moved;
  std::size_t over = packet.size() > main_limit ? packet.size() - main_limit : 0;
  for (const auto& [size, property] : largest) {
    for (auto it = kept.begin(); it != kept.end();) {
      if (top_level(it->key()) == property) {
        moved.add(*it);
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
    // Encoding is what costs; only once the estimate says the rest may fit.
    over = over > size ? over - size : 0;
    if (over > 0) continue;
    kept["Xmp.xmpNote.HasExtendedXMP"] = placeholder;
    std::string trial;
    if (Exiv2::XmpParser::encode(trial, kept, Exiv2::XmpParser::useCompactFormat, 1) != 0)
      return false;
    if (trial.size() <= main_limit) break;
    over = trial.size() - main_limit;
  }
  if (moved.empty()) return false;
  if (Exiv2::XmpParser::encode(*extended, moved,
                               Exiv2::XmpParser::useCompactFormat |
                                   Exiv2::XmpParser::omitPacketWrapper) != 0) {
    return false;
  }
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_ctx md5;
  md5_init(&md5);
  md5_update(&md5, extended->size(), reinterpret_cast<const uint8_t*>(extended->data()));
  md5_digest(&md5, sizeof digest, digest);
  guid->clear();
  for (const uint8_t b : digest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    guid->push_back(kHex[b >> 4]);
    guid->push_back(kHex[b & 15]);
  }
  kept["Xmp.xmpNote.HasExtendedXMP"] = *guid;
  return Exiv2::XmpParser::encode(*main, kept, Exiv2::XmpParser::useCompactFormat, 1) == 0 &&
         main->size() <= main_limit;
}

bool split_for_jpeg(const std::string& packet, std::size_t main_limit, std::string* main,
                    std::string* extended, std::string* guid) {
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  if (!Exiv2::XmpParser::initialize()) return false;
  bool ok = false;
  try {
    // exiv2's own table has no prefix for the namespace of HasExtendedXMP.
    Exiv2::XmpProperties::registerNs(std::string(kNsXmpNote), "xmpNote");
    ok = split_xmp(packet, main_limit, main, extended, guid);
  } catch (...) {
    ok = false;
  }
  try {
    Exiv2::XmpProperties::unregisterNs();
  } catch (...) {
  }
  return ok;
}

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

void ready() {
  try {
    Exiv2::XmpParser::initialize();
  } catch (...) {
  }
}

const MetadataModule kTable = {kMetadataModuleAbi, sizeof(MetadataModule), &rewrite_blocks,
                               &split_for_jpeg, &ready};

}  // namespace

extern "C" [[gnu::visibility("default")]] const MetadataModule* picarello_metadata_module(
    uint32_t abi) {
  return abi == kMetadataModuleAbi ? &kTable : nullptr;
}
