// The signatures of the formats whose readers live in the reader module (qt_module.h), kept
// out of it so that telling a file's format opens nothing.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "picture/formats/heif_reader.h"
#include "picture/formats/jxl_reader.h"
#include "picture/formats/raw_reader.h"

namespace {

bool is_picture_brand(const uint8_t* b) {
  static constexpr const char* kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                            "mif1", "mif2", "msf1", "avif", "avis"};
  return std::any_of(std::begin(kBrands), std::end(kBrands),
                     [b](const char* brand) { return std::memcmp(b, brand, 4) == 0; });
}

bool starts_with(std::span<const uint8_t> d, std::size_t at, const char* magic, std::size_t n) {
  return d.size() >= at + n && std::memcmp(d.data() + at, magic, n) == 0;
}

// Raw formats with a signature of their own, which no other reader claims.
bool has_raw_signature(std::span<const uint8_t> d) {
  return starts_with(d, 0, "IIRO", 4) || starts_with(d, 0, "IIRS", 4) ||  // ORF
         starts_with(d, 0, "MMOR", 4) || starts_with(d, 0, "IIU\0", 4) ||  // ORF, RW2
         starts_with(d, 0, "FUJIFILM", 8) ||                                // RAF
         starts_with(d, 4, "ftypcrx ", 8) ||                                // CR3
         starts_with(d, 0, "\0MRM", 4) ||                                   // MRW
         starts_with(d, 0, "FOVb", 4) ||                                    // X3F
         (starts_with(d, 0, "II", 2) && starts_with(d, 6, "HEAPCCDR", 8));  // CRW
}

bool is_tiff_codec(uint32_t compression) {
  static constexpr uint32_t kKnown[] = {32773, 32809, 32895, 32896, 32897, 32898, 32908, 32909, 32946,
                                        34661, 34676, 34677, 34887, 34925, 50000, 50001, 50002};
  return std::find(std::begin(kKnown), std::end(kKnown), compression) != std::end(kKnown);
}

// Whether the TIFF is a DNG, or names a camera maker and holds more than ordinary
// pictures. A scanner's or a thermal camera's TIFF names its maker too, and LibRaw would
// take its grey samples for a mosaic; LibRaw would also guess a camera from the file's
// length alone.
bool tiff_is_camera_raw(std::span<const uint8_t> d) {
  const bool little = d[0] == 'I';
  auto get = [&](std::size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= uint32_t{d[at + (little ? i : bytes - 1 - i)]} << (8 * i);
    return v;
  };
  if (d.size() < 8) return false;
  bool camera = false, raw_data = false;
  // The chain of directories and their sub-directories, a few of each, each seen once.
  std::vector<uint32_t> todo{get(4, 4)}, seen;
  while (!todo.empty() && seen.size() < 32) {
    const uint32_t ifd = todo.back();
    todo.pop_back();
    if (ifd < 8 || ifd > d.size() - 2 || std::find(seen.begin(), seen.end(), ifd) != seen.end()) continue;
    seen.push_back(ifd);
    const uint32_t entries = get(ifd, 2);
    bool photometric = false;
    for (uint32_t i = 0; i < entries; ++i) {
      const std::size_t at = std::size_t{ifd} + 2 + std::size_t{i} * 12;
      if (at + 12 > d.size()) break;
      const uint32_t tag = get(at, 2), type = get(at + 2, 2), count = get(at + 4, 4);
      const uint32_t value = type == 3 ? get(at + 8, 2) : get(at + 8, 4);
      switch (tag) {
        case 271: camera = true; break;
        case 50706: return true;  // DNGVersion
        case 262:
          photometric = true;
          if (value == 32803 || value == 34892) raw_data = true;  // CFA, LinearRaw
          break;
        case 259:  // compression: a maker's own, beyond what libtiff knows
          if (value >= 32767 && !is_tiff_codec(value)) raw_data = true;
          break;
        case 330:  // SubIFDs
          if (type == 4 || type == 13) {
            if (count == 1) {
              todo.push_back(value);
            } else if (count <= 8 && value <= d.size() && d.size() - value >= std::size_t{count} * 4) {
              for (uint32_t k = 0; k < count; ++k) todo.push_back(get(value + k * 4, 4));
            }
          }
          break;
        default: break;
      }
    }
    if (!photometric) raw_data = true;
    const std::size_t next = std::size_t{ifd} + 2 + std::size_t{entries} * 12;
    if (next + 4 <= d.size()) todo.push_back(get(next, 4));
  }
  return camera && raw_data;
}

}  // namespace

bool is_heif(std::span<const uint8_t> d) {
  if (d.size() < 16 || std::memcmp(d.data() + 4, "ftyp", 4) != 0) return false;
  const uint32_t box = be32(d.data());
  if (box < 16 || box > d.size()) return false;
  if (is_picture_brand(d.data() + 8)) return true;
  for (uint32_t at = 16; at + 4 <= box; at += 4)
    if (is_picture_brand(d.data() + at)) return true;
  return false;
}

bool is_jxl(std::span<const uint8_t> d) {
  static constexpr uint8_t kContainer[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0x0A) return true;
  return d.size() >= 12 && std::equal(kContainer, kContainer + 12, d.begin());
}

bool is_tiff(std::span<const uint8_t> d) {
  return starts_with(d, 0, "II*\0", 4) || starts_with(d, 0, "MM\0*", 4);
}

bool might_be_camera_raw(std::span<const uint8_t> d) {
  return has_raw_signature(d) || (is_tiff(d) && tiff_is_camera_raw(d));
}
