// The signatures of the formats whose readers live in the reader module (qt_module.h), kept
// out of it so that telling a file's format opens nothing.
#include <algorithm>
#include <cstring>
#include <iterator>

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

// Whether the TIFF's first directory names a camera maker or a DNG version. LibRaw would
// otherwise guess a camera from the file's length alone.
bool tiff_names_a_camera(std::span<const uint8_t> d) {
  const bool little = d[0] == 'I';
  auto get = [&](std::size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= uint32_t{d[at + (little ? i : bytes - 1 - i)]} << (8 * i);
    return v;
  };
  if (d.size() < 8) return false;
  const uint32_t ifd = get(4, 4);
  if (ifd > d.size() - 2) return false;
  const uint32_t entries = get(ifd, 2);
  for (uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = std::size_t{ifd} + 2 + std::size_t{i} * 12;
    if (at + 12 > d.size()) return false;
    const uint32_t tag = get(at, 2);
    if (tag == 271 || tag == 50706) return true;
  }
  return false;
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
  return has_raw_signature(d) || (is_tiff(d) && tiff_names_a_camera(d));
}
