// The rewrite of camera data for a new file (exiv2), behind a module of its own
// (picarello-metadata.so) opened on first use, in the process that rewrites: exiv2 and the
// libraries it maps stay out of every program's start. convert/metadata_write.h calls it in
// a child, since exiv2 has a record of faults on hostile blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/metadata_write.h"
#include "picture/metadata.h"

// Bumped whenever MetadataModule changes, so that a module of another build is refused.
inline constexpr uint32_t kMetadataModuleAbi = 3;

struct MetadataModule {
  uint32_t abi;
  std::size_t size;  // sizeof(MetadataModule) where the module was built
  // The blocks made true for a new file, as prepare_metadata_here says; one call at a time.
  Metadata (*rewrite)(const Metadata& source, MetadataChoice choice);
  // A packet made by rewrite split for a JPEG, as split_xmp_for_jpeg says: the main packet
  // (within main_limit bytes), the extended one and its GUID; false when it cannot be.
  bool (*split_for_jpeg)(const std::string& packet, std::size_t main_limit, std::string* main,
                         std::string* extended, std::string* guid);
  // Readies what every rewrite needs first (the XMP toolkit), touching no block: for the
  // helper whose children rewrite.
  void (*ready)();
};

// The module's one exported symbol: its table, or null when built for another abi.
extern "C" const MetadataModule* picarello_metadata_module(uint32_t abi);

// The module, opened once (thread-safe); null when it cannot be, with why in *reason.
const MetadataModule* metadata_module(std::string* reason);
