/*
 * Opens the metadata module once per process and gives each caller the same table, or null with
 * the stored reason; whichever open_module is compiled in fills that one result.
 */
#include "convert/module/metadata_module.h"

#include <mutex>

#include "base/program_folder.h"

namespace {

struct Loaded {
  const MetadataModule* module = nullptr;
  std::string reason;
};

#ifdef PICARELLO_METADATA_LINKED

// The rewrite is linked into this program (the fuzz target): nothing to open.
Loaded open_module() {
  Loaded loaded;
  loaded.module = picarello_metadata_module(kMetadataModuleAbi);
  return loaded;
}

#else

Loaded open_module() {
  Loaded loaded;
  loaded.module = open_module_table<MetadataModule>("picarello-metadata.so", "metadata",
                                                    "picarello_metadata_module",
                                                    kMetadataModuleAbi, &loaded.reason);
  return loaded;
}

#endif

}  // namespace

const MetadataModule* metadata_module(std::string* reason) {
  static std::once_flag once;
  static Loaded loaded;
  // A null result is kept too: later calls get the same null and reason, with no second try at
  // opening.
  std::call_once(once, [] { loaded = open_module(); });
  if (loaded.module == nullptr && reason != nullptr) *reason = loaded.reason;
  return loaded.module;
}
