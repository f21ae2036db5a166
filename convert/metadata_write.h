// The camera data of a new file: the source's EXIF and XMP (picture/metadata.h) made true for
// the picture that is written, and the bytes a container carries them in.
//
// The blocks are parsed and rewritten with libexiv2, whose parsers have a record of faults on
// hostile blocks, so the work runs in a child process (picture/child_decode.h): a block that
// crashes it or sends it round a loop costs the new file its metadata, never the program or
// the picture. Nothing here throws.
#pragma once

#include <cstdint>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "picture/metadata.h"

// What of the camera data goes into the new file.
enum class MetadataChoice : uint8_t {
  NoLocation = 0,  // everything but where: no GPS, no city, state, country or location
  Keep,            // everything
  Strip            // nothing: no EXIF and no XMP
};

// The blocks for a new file of width x height: Orientation 1 (the pixels are already turned),
// the EXIF pixel dimensions the new size, no thumbnail (IFD1) nor other pictures' IFDs, no
// colour profile and the colour space sRGB, none of the old file's structure (strips, tiles,
// DNG tags; XMP's copies of the size), and by `choice` the place removed or all of it. The
// EXIF fits a JPEG segment (the maker note goes first when it would not); the XMP holds what
// a JPEG source's extended XMP added (jpeg_metadata_segments splits it again). A block the library
// cannot read is left out; Strip, or a source without metadata, gives an empty record.
// prepare_metadata and set_metadata_size, one after the other.
Metadata metadata_for_new_file(const Metadata& source, MetadataChoice choice, uint32_t width,
                               uint32_t height);

// prepare_metadata on a thread of its own, started as soon as the source's blocks are known
// (before its pixels are decoded), so that the child's work overlaps the decode and the write;
// the new size is given once known. A writer asks for the blocks only where it puts them (the
// JPEG writer holds what it has written until then). Destroying it waits for the work, so the
// source must outlive it. Not for several threads at once.
class PendingMetadata {
 public:
  PendingMetadata(const Metadata& source, MetadataChoice choice);
  ~PendingMetadata();
  PendingMetadata(const PendingMetadata&) = delete;
  PendingMetadata& operator=(const PendingMetadata&) = delete;

  // The new file's size, before the first get().
  void set_size(uint32_t width, uint32_t height);
  // True once get() would not wait.
  bool ready() const;
  // The blocks for the new file (an empty record for none); waits for them the first time.
  const Metadata& get();

 private:
  std::future<Metadata> work_;
  Metadata made_;
  uint32_t width_ = 0, height_ = 0;
  bool taken_ = false;
};

// Forks the helper of the rewrite's children now, for a caller that knows no other thread of
// the program runs (child_decode.h's start_child_helper); otherwise the first rewrite does.
void start_metadata_helper();

// The work that does not depend on the new size, which costs about as much as a hundredth of
// a 1500 x 1000 JPEG conversion: it may run on a thread of its own while the picture
// decodes, from the blocks read_metadata finds in the file's bytes. The EXIF pixel dimensions
// are left 0 for set_metadata_size. Safe to call from several threads at once.
Metadata prepare_metadata(const Metadata& source, MetadataChoice choice);

// The same work in this process, for the child and for the fuzzer. Serialised by a lock.
Metadata prepare_metadata_here(const Metadata& source, MetadataChoice choice);

// Writes the new size into the EXIF pixel dimensions of a prepared block, in place. False,
// and the EXIF dropped, if the block has no such place (it was not made by prepare_metadata).
bool set_metadata_size(Metadata* metadata, uint32_t width, uint32_t height);

// An XMP packet too large for one JPEG segment, split as the XMP specification says: the
// main packet, within one segment, with xmpNote:HasExtendedXMP naming the extended packet by
// its GUID (the MD5 of its bytes, upper-case hex), and the extended packet, which holds the
// largest top-level properties. In a child, since exiv2 parses the packet. False when it
// cannot be split.
struct XmpSplit {
  std::string main;
  std::string extended;
  std::string guid;  // 32 characters
};
bool split_xmp_for_jpeg(const std::string& packet, XmpSplit* split);

// The payloads of a JPEG's APP1 segments for the blocks, for jpeg_write_marker after the
// markers the writer writes itself and before the quantisation tables: "Exif\0\0" and the
// EXIF, then the XMP namespace and the packet, and for a packet over one segment (64 KiB)
// the main packet and the extended parts (split_xmp_for_jpeg). EXIF too large for one
// segment, or a packet that cannot be split, is left out. Empty for an empty record.
std::vector<std::vector<uint8_t>> jpeg_metadata_segments(const Metadata& metadata);

// One PNG chunk: its type and data; the writer adds length and CRC (png_write_chunk).
struct PngChunk {
  char type[5];
  std::vector<uint8_t> data;
};

// The PNG chunks for the blocks, to go before IDAT: eXIf with the EXIF, and an uncompressed
// iTXt "XML:com.adobe.xmp" with the packet. Empty for an empty record.
std::vector<PngChunk> png_metadata_chunks(const Metadata& metadata);
