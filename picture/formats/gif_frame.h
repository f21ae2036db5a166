// The walk of a GIF up to its first frame, for the readers that look at that frame before or
// after Qt's reader does (qt_quirks.h, qt_reader.cpp). Inline: one is in the program, the
// other in the Qt module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The first frame of a GIF: where its image data starts, whether it runs to the block
// terminator, and the colour table it is drawn with (its own, else the global one).
struct GifFrame {
  std::size_t image_data = 0;  // offset of the LZW minimum code size; 0 when not reached
  bool complete = false;
  std::size_t table = 0;    // offset of the colour table
  std::size_t colours = 0;  // entries in it; 0 for none
};

inline GifFrame gif_first_frame(std::span<const uint8_t> d) {
  GifFrame frame;
  std::size_t pos = 13;
  if (d.size() < pos) return frame;
  if (d[10] & 0x80) {
    frame.table = pos;
    frame.colours = std::size_t{2} << (d[10] & 7);
    pos += 3 * frame.colours;
  }
  auto skip_sub_blocks = [&]() {
    while (pos < d.size()) {
      const uint8_t n = d[pos++];
      if (n == 0) return true;
      pos += n;
    }
    return false;
  };
  while (pos < d.size()) {
    const uint8_t tag = d[pos++];
    if (tag == 0x21) {
      if (pos >= d.size()) return frame;
      ++pos;  // label
      if (!skip_sub_blocks()) return frame;
    } else if (tag == 0x2C) {
      if (d.size() - pos < 9) return frame;
      const uint8_t packed = d[pos + 8];
      pos += 9;
      if (packed & 0x80) {
        frame.table = pos;
        frame.colours = std::size_t{2} << (packed & 7);
        pos += 3 * frame.colours;
      }
      if (pos >= d.size()) return frame;
      frame.image_data = pos++;
      frame.complete = skip_sub_blocks();
      if (frame.table + 3 * frame.colours > d.size()) frame.colours = 0;
      return frame;
    } else {
      return frame;
    }
  }
  return frame;
}
