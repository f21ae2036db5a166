// The writers that need big libraries (libwebp, libavif with libaom, libjxl, libtiff with
// libdeflate), behind a module of their own (picarello-writers.so) opened on first use: a
// program that writes only IFF, JPEG, PNG or HTML, or starts for --version, maps none of
// those forty libraries. The module is looked for where base/program_folder.h's
// module_places says; its undefined symbols are the few file-layer and picture services
// writer_module.dynlist exports from the program.
#pragma once

#include <cstdint>
#include <string>

#include "convert/writers/avif_writer.h"
#include "convert/writers/jxl_writer.h"
#include "convert/writers/tiff_writer.h"
#include "convert/writers/webp_writer.h"
#include "picture/bitmap.h"

// Bumped whenever WriterModule changes, so that a module of another build is refused rather
// than called through the wrong table.
inline constexpr uint32_t kWriterModuleAbi = 2;

struct WriterModule {
  uint32_t abi;
  std::size_t size;  // sizeof(WriterModule) where the module was built
  // As the writers' headers say.
  int32_t (*webp)(const char* path, const BitMap* bitmap, int32_t width, const ColorMap* cm,
                  const WebpEncoding& encoding);
  int32_t (*avif)(const char* path, const BitMap* bitmap, int32_t width, const ColorMap* cm,
                  const AvifEncoding& encoding);
  int32_t (*jxl)(const char* path, const BitMap* bitmap, int32_t width, const ColorMap* cm,
                 const JxlEncoding& encoding);
  int32_t (*tiff)(const char* path, const BitMap* bitmap, int32_t width, const ColorMap* cm,
                  const TiffEncoding& encoding);
};

// The module's one exported symbol: its table, or null when built for another abi.
extern "C" const WriterModule* picarello_writer_module(uint32_t abi);

// The module, opened once (thread-safe); null when it cannot be, with why in *reason (if
// given).
const WriterModule* writer_module(std::string* reason);
