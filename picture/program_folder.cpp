/*
 * Resolves names against one shared folder string, set by the caller or, while empty, filled from
 * /proc/self/exe on first use and then kept.
 */
#include "picture/program_folder.h"

#include <filesystem>
#include <system_error>

namespace {

std::string& directory_setting() {
  static std::string directory;
  return directory;
}

}  // namespace

void set_program_directory(const char* directory) {
  // Assigning here can invalidate pointers that program_directory returned earlier.
  directory_setting() = directory != nullptr ? directory : "";
}

const char* program_directory() {
  if (directory_setting().empty()) {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    directory_setting() = error ? std::string(".") : exe.parent_path().string();
  }
  return directory_setting().c_str();
}

std::string program_file(const char* relative) {
  return (std::filesystem::path(program_directory()) / relative).string();
}
