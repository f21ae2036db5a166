// The scale driver: the source at the requested size, fitted to its proportions.
#pragma once

#include <cstdint>
#include <vector>

#include "picture/bitmap.h"

// The scale quality of the Options menu; the values are the ones the menu has always used.
enum class ScaleQuality : uint16_t {
  Figures = 0,  // "Good (Figures)": the bilinear kernel
  Poor = 1,     // "Poor": the system scaler
  Photos = 2,   // "Good (Photos)": the average kernel
};
// The window's setting, which the window passes to scale_bitmap.
extern ScaleQuality status_scale;

// Returns the scaled bitmap, owned by the caller, or none. The two places hold the requested
// size on entry and the fitted size on return. cregs is the record's colour table (see
// Picture::cregs); an empty table counts as none. The kernels run on up to
// picture_thread_budget() threads (picture/threads.h) and give the same pixels for any
// number. A stop request (picture/stop_request.h) ends the work between rows with none.
BitMapPtr scale_bitmap(const BitMap* source, int32_t source_width, int32_t* dest_width,
                       int32_t* dest_height, const std::vector<uint32_t>* cregs,
                       ScaleQuality quality);

