// The folder the files beside the program (gfx/, catalogs/) are found in: the running
// program's own folder, so that the build tree and an installed tree both work.
#pragma once

#include <string>

// Overrides the folder (tests, or a start that knows better); null or "" goes back to the
// program's own folder.
void set_program_directory(const char* directory);
// The folder, "." when the program's own cannot be found.
const char* program_directory();
// relative ("gfx/preview") resolved against program_directory().
std::string program_file(const char* relative);
