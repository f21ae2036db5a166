// The TIFF reader's module (picarello-tiff-reader.so): libtiff and what it pulls in (LERC,
// JBIG, WebP, zstd, LZMA, and with them the shared C++ library) cost a program's start a
// few milliseconds, so they are mapped only for a TIFF. Opened on first use, from where the
// reader module is (qt_module.h); its undefined symbols are picture services that
// qt_module.dynlist exports from the program. The decode runs in a child process of the
// module's own (child_decode.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/decoded_picture.h"

// Bumped whenever TiffModule changes.
inline constexpr uint32_t kTiffModuleAbi = 1;

struct TiffModule {
  uint32_t abi;
  std::size_t size;  // sizeof(TiffModule) where the module was built
  // As read_tiff and decode_tiff_here (tiff_reader.h).
  bool (*read)(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes);
  bool (*decode_here)(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                      std::size_t limit_bytes);
};

// The module's one exported symbol: its table, or null when built for another abi.
extern "C" const TiffModule* picarello_tiff_module(uint32_t abi);

// The module, opened once (thread-safe); null when it cannot be, with the reason in *reason
// as a loading failure says it: "cannot read this format: ...".
const TiffModule* tiff_module(std::string* reason);
