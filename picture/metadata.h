// The camera data a source file carries beside its pixels, as the blocks the file holds them
// in: EXIF (a TIFF-structured block) and XMP (the XML packet). This side only finds the
// blocks in a file's container and copies them, within bounds; it never interprets them.
// What they say is read, and made true for a new file, by convert/metadata_write.h, in a
// child process, since the library that parses them has a record of faults on hostile
// blocks. Nothing here throws, and a container it cannot follow gives an empty record, never
// a refused picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The largest block of each kind taken from a file. A camera's EXIF, maker notes and all,
// stays under 256 KiB; an XMP packet beyond this holds embedded pictures (depth maps, the
// other half of a motion photo) that describe the old pixels anyway.
inline constexpr std::size_t kMaxExifBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxXmpBytes = std::size_t{4} << 20;

struct Metadata {
  // The TIFF-structured EXIF block, from its byte-order mark ("II*\0" or "MM\0*") on, without
  // the "Exif\0\0" a JPEG puts before it. Empty when the source has none.
  std::vector<uint8_t> exif;
  // The XMP packet. Empty when the source has none.
  std::string xmp;
  // A JPEG's extended XMP, the packet its parts make, when the main packet names it; its
  // properties belong to the main packet's (convert/metadata_write.h merges them).
  std::string xmp_extended;

  bool empty() const { return exif.empty() && xmp.empty(); }
};

// How an EXIF block arrives from a container.
enum class ExifFraming : uint8_t {
  Tiff,         // the TIFF header first (PNG eXIf, TIFF, PSD, WebP as written by most)
  MaybeExifId,  // "Exif\0\0" before the TIFF header or not (WebP, PNG raw profiles)
  OffsetHeader  // a 4-byte big-endian offset to the TIFF header (HEIF Exif item, JPEG XL box)
};

// Stores a block as the record's EXIF if it starts as TIFF does and fits kMaxExifBytes;
// false (the record unchanged) otherwise. For the readers of every container.
bool set_exif_block(Metadata* metadata, std::span<const uint8_t> block, ExifFraming framing);

// Stores an XMP packet if it fits kMaxXmpBytes and holds no NUL; false otherwise.
bool set_xmp_packet(Metadata* metadata, std::span<const uint8_t> packet);

// Collects a JPEG's APP1 segments (their payloads, after the length) one by one, in file
// order, and gives the record they make: the first "Exif\0\0" segment, the first XMP
// segment, and the extended XMP whose GUID the main packet names, when its parts cover it.
class JpegMetadataCollector {
 public:
  void add_app1(std::span<const uint8_t> payload);
  Metadata finish();

 private:
  struct Part {
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  struct Extended {
    std::string guid;
    uint32_t full_size = 0;
    std::vector<Part> parts;
  };
  Metadata metadata_;
  bool have_exif_ = false;
  bool have_xmp_ = false;
  std::vector<Extended> extended_;  // by GUID, in the order first seen
  std::size_t extended_held_ = 0;   // bytes of all parts, within kMaxXmpBytes
};

// The metadata of a whole JPEG file's bytes: its APP1 segments up to the first scan.
Metadata read_jpeg_metadata(std::span<const uint8_t> file);

// The metadata of a whole PNG file's bytes: eXIf, iTXt "XML:com.adobe.xmp", and the
// zTXt/tEXt/iTXt "Raw profile type exif" / "Raw profile type xmp" that other programs write.
// The first block of each kind wins; chunks after IDAT count too, as the format allows.
Metadata read_png_metadata(std::span<const uint8_t> file);

// The metadata of a file's bytes by its content: JPEG and PNG as above; WebP's "EXIF" and
// "XMP " chunks; HEIF's and AVIF's Exif item and XMP ('mime') item, through the meta box's
// item infos and locations; a JPEG XL container's "Exif" and "xml " boxes, also
// Brotli-compressed ("brob"); Photoshop's image resources 1058 and 1060; and for a TIFF
// structure (TIFF and the camera raw formats on it: DNG, NEF, CR2, ARW, PEF, ORF, RW2) a new,
// compact block of its IFD0 entries that describe the photo with its Exif and GPS IFDs, never
// its pixels, and its XMP tag (700). Empty for anything else, and for a container that does
// not read.
Metadata read_metadata(std::span<const uint8_t> file);
