/*
 * Finds the Qt reader module on disk, opens it and passes reads on to its function table.
 * read_with_qt asks qt_module, which asks loaded_module; that runs open_module once and keeps the
 * table or the failure text until exit. With PICARELLO_QT_LINKED the table comes from a direct
 * call and no search is made.
 */
#include "picture/qt_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "picture/program_folder.h"
#include "picture/qt_reader.h"

namespace {

constexpr char kModuleMissing[] = "cannot read this format: the Qt image module is missing";

struct Loaded {
  const QtModule* module = nullptr;
  std::string reason;
};

#ifdef PICARELLO_QT_LINKED

// The Qt readers are linked into this program (the fuzz targets): nothing to open.
Loaded open_module() {
  Loaded loaded;
  loaded.module = picarello_qt_module(kQtModuleAbi);
  if (loaded.module == nullptr) loaded.reason = kModuleMissing;
  return loaded;
}

#else

constexpr char kModuleName[] = "picarello-qt-reader.so";

// Where an installed tree or the build tree keeps the module, relative to the program.
std::vector<std::filesystem::path> module_places() {
  const std::filesystem::path program = program_directory();
  std::vector<std::filesystem::path> places{program / kModuleName};
#ifdef PICARELLO_INSTALL_LIBDIR
  const std::filesystem::path libdir = PICARELLO_INSTALL_LIBDIR;
  if (libdir.is_absolute()) {
    places.push_back(libdir / "picarello" / kModuleName);
  } else if (libdir != "lib") {
    // A libdir of "lib/x86_64-linux-gnu" gives ../lib/x86_64-linux-gnu/picarello; plain "lib" is
    // left out because the last place below is the same.
    places.push_back(program / ".." / libdir / "picarello" / kModuleName);
  }
#endif
  places.push_back(program / ".." / "lib" / "picarello" / kModuleName);
  return places;
}

Loaded open_module() {
  Loaded loaded;
  for (const std::filesystem::path& place : module_places()) {
    // Only an absent file moves the search on. One that exists but fails to load ends it, so its
    // own error is reported instead of "missing".
    if (::access(place.c_str(), F_OK) != 0) continue;
    // Never closed: Qt keeps threads and plugins that outlive any one read.
    void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves functions during the open, so an undefined symbol shows up here and not in
    // the middle of a read.
    if (handle == nullptr) {
      const char* why = ::dlerror();
      loaded.reason = "cannot read this format: the Qt image module cannot be loaded (" +
                      std::string(why != nullptr ? why : place.string()) + ")";
      return loaded;
    }
    using Entry = const QtModule* (*)(uint32_t);
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "picarello_qt_module"));
    loaded.module = entry != nullptr ? entry(kQtModuleAbi) : nullptr;
    // The null test comes first because it guards the read of size, which in turn catches a table
    // of another length under the same abi number.
    if (loaded.module == nullptr || loaded.module->size != sizeof(QtModule)) {
      loaded.module = nullptr;
      loaded.reason = "cannot read this format: the Qt image module belongs to another version";
    }
    return loaded;
  }
  loaded.reason = kModuleMissing;
  return loaded;
}

#endif

const Loaded& loaded_module() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = open_module(); });
  return loaded;
}

}  // namespace

const QtModule* qt_module(std::string* reason) {
  const Loaded& loaded = loaded_module();
  if (loaded.module == nullptr && reason != nullptr) *reason = loaded.reason;
  return loaded.module;
}

bool read_with_qt(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                  std::size_t limit_bytes) {
  const QtModule* qt = qt_module(reason);
  return qt != nullptr && qt->read(data, out, reason, limit_bytes);
}
