#include "convert/module/metadata_module.h"

#include <dlfcn.h>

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
  void* handle = open_program_module("picarello-metadata.so", "metadata", &loaded.reason);
  if (handle == nullptr) return loaded;
  using Entry = const MetadataModule* (*)(uint32_t);
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "picarello_metadata_module"));
  loaded.module = entry != nullptr ? entry(kMetadataModuleAbi) : nullptr;
  if (loaded.module == nullptr || loaded.module->size != sizeof(MetadataModule)) {
    loaded.module = nullptr;
    loaded.reason = "the metadata module belongs to another version";
  }
  return loaded;
}

#endif

}  // namespace

const MetadataModule* metadata_module(std::string* reason) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = open_module(); });
  if (loaded.module == nullptr && reason != nullptr) *reason = loaded.reason;
  return loaded.module;
}
