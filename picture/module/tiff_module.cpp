/*
 * Hands TIFF reads to a table of functions that comes from a module opened on demand. Both readers
 * get the table from tiff_module, whose first call runs find_module and keeps the result, table or
 * reason, for later callers. A failed opening is therefore remembered and not tried again.
 * PICARELLO_QT_LINKED picks at build time which find_module is compiled.
 */
#include "picture/module/tiff_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "base/program_folder.h"
#include "picture/module/qt_module.h"
#include "picture/formats/tiff_reader.h"

namespace {

struct Loaded {
  const TiffModule* module = nullptr;
  std::string reason;
};

#ifdef PICARELLO_QT_LINKED

// The reader is linked into this program (the fuzz targets): nothing to open.
Loaded find_module() {
  Loaded loaded;
  loaded.module = picarello_tiff_module(kTiffModuleAbi);
  if (loaded.module == nullptr) loaded.reason = "cannot read this format: the TIFF module is missing";
  return loaded;
}

#else

constexpr char kModuleName[] = "picarello-tiff-reader.so";

Loaded find_module() {
  Loaded loaded;
  std::string why;
  // Never closed: children forked for it run its code.
  loaded.module = open_module_table<TiffModule>(kModuleName, "TIFF", "picarello_tiff_module",
                                                kTiffModuleAbi, &why);
  if (loaded.module == nullptr) loaded.reason = "cannot read this format: " + why;
  return loaded;
}

#endif

}  // namespace

const TiffModule* tiff_module(std::string* reason) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = find_module(); });
  // The stored text serves callers that come after the one attempt; on success *reason stays as
  // the caller left it.
  if (loaded.module == nullptr && reason != nullptr) *reason = loaded.reason;
  return loaded.module;
}

bool read_tiff(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes) {
  const TiffModule* module = tiff_module(reason);
  // The && keeps a null table from being called; tiff_module has by then put the cause into
  // *reason.
  return module != nullptr && module->read(data, out, reason, limit_bytes);
}

bool decode_tiff_here(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                      std::size_t limit_bytes) {
  const TiffModule* module = tiff_module(reason);
  return module != nullptr && module->decode_here(data, out, reason, limit_bytes);
}
