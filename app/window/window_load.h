// Loading what the source requester gave, as the window does it off its own thread: the
// pictures it names (a folder's pictures in its place), the first of them that loads, and
// that picture's preview.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "picture/bitmap.h"
#include "picture/picture.h"

struct WindowLoad {
  std::vector<std::string> files;  // the pictures of the source; several make a batch
  std::size_t passed_over = 0;     // files in a folder given that are no pictures
  std::string path;                // the file loaded, or the last one tried
  Picture picture;                 // its bitmap is set when one loaded
  std::string reason;              // why the last one tried did not load
  BitMapPtr preview;               // the loaded picture fitted into the preview box
  int32_t preview_width = 0;
  int32_t preview_height = 0;
};

// Touches neither pic nor the window, so it may run on any thread. The first picture that
// loads is the one shown for a batch; the others fail again when converted, each with its
// reason. A stop request (picture/stop_request.h) ends it with nothing loaded.
WindowLoad load_window_source(const std::vector<std::string>& chosen, int32_t preview_width,
                              int32_t preview_height);
