// The hot path of PNG decoding: the image data of a non-interlaced PNG of any colour type
// and bit depth, inflated with ISA-L (picture/png_inflate.h), unfiltered with SIMD
// (picture/png_unfilter.h) and expanded to 24-bit RGB exactly as our libpng reader expands
// it (palette and tRNS, 16-bit samples rounded to 8, grey to RGB, alpha over white). Then the
// chunks after the image data are read through IEND, with libpng's rules for what is fatal.
//
// A file that carries our band index (a "bdIx" chunk before the first IDAT, written by
// convert/png_idat.h) is decoded in bands on several threads when the index checks out:
// every band must inflate on its own, end on a byte boundary exactly where the next one
// starts, and give exactly its rows, each band's first row filtered without the row above.
// Those checks make the bands' bytes the ones a single pass would give; any that fails
// sends the file down the single pass. The Adler-32 of the whole stream is checked either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "picture/bitmap.h"
#include "picture/row_progress.h"

// The header and what the chunks before the image data said (libpng read them).
struct PngImageFormat {
  uint32_t width = 0, height = 0;
  int bit_depth = 8;    // 1, 2, 4, 8 or 16
  int colour_type = 2;  // PNG's: 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  uint8_t palette[256][3] = {};   // zero past the PLTE's entries, as libpng keeps it
  uint8_t palette_alpha[256] = {};  // 255 past the tRNS entries
  bool palette_has_alpha = false;
  bool transparent_colour = false;  // a tRNS grey or RGB value
  uint16_t transparent_grey = 0, transparent_red = 0, transparent_green = 0,
           transparent_blue = 0;
};

// The chunk of our band index.
inline constexpr char kBandIndexChunk[5] = "bdIx";

// Decodes the image data into bitmap (width x 3 bytes a row), from the first IDAT chunk,
// whose length field is at idat_at in file, and reads on through IEND. stream (if not
// null, not yet begun) is offered the rows, which are published as they are final; *offered
// says whether it took them (the caller ends it after a failure). threads: at most this many
// threads. False with libpng's message (without "damaged data: ").
bool png_decode_image_data(std::span<const uint8_t> file, std::size_t idat_at,
                           const PngImageFormat& format, BitMap* bitmap, RowStream* stream,
                           unsigned threads, bool* offered, std::string* message);

// For the tests: whether the last png_decode_image_data on this thread used its bands.
bool png_last_decode_used_bands();
