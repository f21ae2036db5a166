/*
 * Expands the chosen paths, tries the files in order until one loads, and makes that picture's
 * preview. Everything found goes into the returned WindowLoad.
 */
#include "app/window/window_load.h"

#include "app/window/window_batch.h"
#include "picture/preview.h"
#include "base/stop_request.h"

WindowLoad load_window_source(const std::vector<std::string>& chosen, int32_t preview_width,
                              int32_t preview_height) {
  WindowLoad out;
  out.files = expand_sources(chosen, &out.passed_over);
  // A folder with no picture in it: the folder itself is tried, for the reason.
  const std::vector<std::string> tries =
      !out.files.empty() ? out.files
      : chosen.empty()   ? std::vector<std::string>{}
                         : std::vector<std::string>{chosen.front()};
  for (const std::string& file : tries) {
    out.path = file;
    if (file.empty()) break;
    if (load_picture(file.c_str(), out.picture, &out.reason)) break;
    if (stop_requested()) break;
  }
  // A stop can come just after a picture has loaded, so the bitmap is dropped here too and the
  // caller sees nothing loaded.
  if (stop_requested()) {
    out.picture.bitmap.reset();
    return out;
  }
  if (!out.picture.bitmap) return out;
  // An earlier file may have left its reason before a later one loaded.
  out.reason.clear();
  out.preview_width = preview_width;
  out.preview_height = preview_height;
  out.preview = create_preview(out.picture.bitmap.get(), static_cast<int32_t>(out.picture.width),
                               &out.preview_width, &out.preview_height);
  return out;
}
