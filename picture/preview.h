// The preview box's pictures: the placeholder from "gfx/preview" and a source fitted into
// the box.
#pragma once

#include <cstdint>

#include "picture/bitmap.h"
// The window finds its logo through the same lookup as the preview's placeholder.
#include "base/program_folder.h"

// Fills pic.preview with a 24-bit copy of "gfx/preview", or leaves it as it was when that
// fails; sets screen to the default public screen.
void loadlogo();

// The source fitted into the box (aspect ratio kept) by the system scaler, owned by the
// caller, or none. The box places hold the box size on entry and the preview's on return; a
// fitted side that would be 0 becomes 1.
BitMapPtr create_preview(const BitMap* source, int32_t source_width, int32_t* box_width,
                         int32_t* box_height);
