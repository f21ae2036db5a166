// The folder the files beside the program (gfx/, catalogs/) are found in: the running
// program's own folder in the build tree, ../share/picarello/ of it once installed, so that
// an installed tree works from any current folder and can be moved as a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Overrides the folder (tests, or a start that knows better); null or "" goes back to the
// program's own folder.
void set_program_directory(const char* directory);
// The folder, "." when the program's own cannot be found.
const char* program_directory();
// The folder the running program itself is in (links resolved), "." when it cannot be found:
// where its own modules are looked for, whatever the files folder is.
const std::string& executable_directory();
// Where a module of the program's own (name: "picarello-qt-reader.so") may be, in the order
// to try: beside the program (the build tree), then the installed tree's library folder
// (../lib/<multiarch>/picarello/, or the one the build was configured with), relative to the
// program itself, so that a tree moved as a whole still finds it.
std::vector<std::filesystem::path> module_places(const char* name);
// Opens the first of module_places(name) that exists (never closed: a module's libraries may
// keep threads and tables past any one call); null with why in *reason ("the ... module is
// missing", "... cannot be loaded (...)") when none can be. what names it in the reason.
void* open_program_module(const char* name, const char* what, std::string* reason);
// The table a module of ours gives through its one exported function (entry_name, asked for
// abi), or null with why in *reason: opened by open_program_module, and refused when the
// module was built for another abi or another layout of Table (its size member).
void* program_module_entry(const char* name, const char* what, const char* entry_name,
                           std::string* reason);
template <class Table>
const Table* open_module_table(const char* name, const char* what, const char* entry_name,
                               uint32_t abi, std::string* reason) {
  using Entry = const Table* (*)(uint32_t);
  void* entry = program_module_entry(name, what, entry_name, reason);
  const Table* table = entry != nullptr ? reinterpret_cast<Entry>(entry)(abi) : nullptr;
  if (entry != nullptr && (table == nullptr || table->size != sizeof(Table))) {
    *reason = std::string("the ") + what + " module belongs to another version";
    table = nullptr;
  }
  return table;
}
// relative ("gfx/preview") resolved against program_directory().
std::string program_file(const char* relative);
// The folder of the files for a program in program_folder: program_folder itself when it
// holds gfx/ (the build tree), else program_folder/../share/picarello when that exists (an
// installed tree), else program_folder.
std::string files_folder_of(const std::string& program_folder);
