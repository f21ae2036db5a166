// The preview box's pictures: the placeholder from "gfx/preview" and a source fitted into
// the box. Files beside the program are found relative to the program's own directory.
#pragma once

#include <cstdint>
#include <string>

#include "picture/bitmap.h"

// The directory the files beside the program are looked for in: the running program's own
// directory unless set (tests, or a start that knows better). Null or "" goes back to that.
void set_program_directory(const char* directory);
const char* program_directory();
// relative ("gfx/preview") resolved against program_directory().
std::string program_file(const char* relative);

// Fills pic.preview with a 24-bit copy of "gfx/preview", or leaves it as it was when that
// fails; sets screen to the default public screen.
void loadlogo();

// The source fitted into the box (aspect ratio kept) by the system scaler, owned by the
// caller, or none. The box places hold the box size on entry and the preview's on return; a
// fitted side that would be 0 becomes 1.
BitMapPtr create_preview(const BitMap* source, int32_t source_width, int32_t* box_width,
                         int32_t* box_height);
