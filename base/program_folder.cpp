/*
 * Locates the program's data files and loadable modules, starting from the running executable's
 * folder. That folder is looked up once and kept. The data folder is either set by a caller or
 * derived from it on first request, then held in one shared string. The module search does not
 * consult that setting.
 */
#include "base/program_folder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace {

std::string& directory_setting() {
  static std::string directory;
  return directory;
}

}  // namespace

void set_program_directory(const char* directory) {
  // Empty means unset, so the next program_directory() call derives the folder again.
  directory_setting() = directory != nullptr ? directory : "";
}

const std::string& executable_directory() {
  static const std::string directory = [] {
    std::error_code error;
    // The link is resolved, so a tree reached through a link to the program still works.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : exe.parent_path().string();
  }();
  return directory;
}

const char* program_directory() {
  if (directory_setting().empty()) {
    const std::string& exe_folder = executable_directory();
    // "." marks a failed lookup and is kept without probing for an installed tree.
    directory_setting() = exe_folder == "." ? exe_folder : files_folder_of(exe_folder);
  }
  // Points into the shared string, so a later set_program_directory() can invalidate it.
  return directory_setting().c_str();
}

std::vector<std::filesystem::path> module_places(const char* name) {
  const std::filesystem::path program = executable_directory();
  std::vector<std::filesystem::path> places{program / name};
#ifdef PICARELLO_INSTALL_LIBDIR
  const std::filesystem::path libdir = PICARELLO_INSTALL_LIBDIR;
  // An absolute folder is used as given; a relative "lib64" is taken from the program's parent
  // folder. Plain "lib" is skipped because it is added below in any case.
  if (libdir.is_absolute()) {
    places.push_back(libdir / "picarello" / name);
  } else if (libdir != "lib") {
    places.push_back(program / ".." / libdir / "picarello" / name);
  }
#endif
  places.push_back(program / ".." / "lib" / "picarello" / name);
  return places;
}

void* open_program_module(const char* name, const char* what, std::string* reason) {
  for (const std::filesystem::path& place : module_places(name)) {
    // Only an absent file moves the search on. One that exists but fails to load ends it, so the
    // reason tells of that failure.
    if (::access(place.c_str(), F_OK) != 0) continue;
    void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && reason != nullptr) {
      // Read once into a variable, since dlerror() clears its message when called.
      const char* why = ::dlerror();
      *reason = std::string("the ") + what + " module cannot be loaded (" +
                (why != nullptr ? why : place.string()) + ")";
    }
    return handle;
  }
  if (reason != nullptr) *reason = std::string("the ") + what + " module is missing";
  return nullptr;
}

void* program_module_entry(const char* name, const char* what, const char* entry_name,
                           std::string* reason) {
  void* handle = open_program_module(name, what, reason);
  if (handle == nullptr) return nullptr;
  void* entry = ::dlsym(handle, entry_name);
  if (entry == nullptr) *reason = std::string("the ") + what + " module belongs to another version";
  return entry;
}

std::string program_file(const char* relative) {
  // An absolute argument replaces the folder, as path's / operator does.
  return (std::filesystem::path(program_directory()) / relative).string();
}

std::string files_folder_of(const std::string& program_folder) {
  const std::filesystem::path folder(program_folder);
  std::error_code error;
  if (std::filesystem::is_directory(folder / "gfx", error)) return program_folder;
  // Normalised as text, without touching the disk: /opt/p/bin gives /opt/p/share/picarello.
  const std::filesystem::path installed =
      (folder / ".." / "share" / "picarello").lexically_normal();
  if (std::filesystem::is_directory(installed, error)) return installed.string();
  return program_folder;
}
