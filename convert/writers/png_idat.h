// The image data of a PNG (the zlib stream its IDAT chunks carry), filtered and deflated in
// bands of rows on several threads at once.
//
// Each row is filtered as libpng 1.6 does by default, so the filtered bytes are libpng's: for
// 8-bit RGB the one of None, Sub, Up, Average and Paeth whose bytes, read as signed, have the
// smallest sum of magnitudes (the earlier filter on a tie; a one-row picture tries only None
// and Sub, a one-pixel-wide one only None and Up); for palette indices None. Each band is
// deflated with zlib's default level, a 32 KiB window and libpng's strategy for the filter
// choice (filtered data: Z_FILTERED), or with Huffman codes alone where sample stripes say
// they make the picture as small (photographs) and the band repeats nothing deflate would
// match. The bands are independent, so that a reader can inflate
// and unfilter them at once: each starts with an empty window, and the first row of each
// band after the first is filtered with None or Sub only (libpng's choice of the two). Bands
// end on a byte boundary (a sync flush), the last one ends the stream; the zlib header comes
// once at the front and the Adler-32 of the whole filtered data at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// What is encoded. fetch gives row y (row_bytes() bytes): either a pointer into the picture
// or scratch filled with it. It is called on several threads at once, each with its own
// worker number (below the thread count) and its own scratch of scratch_size bytes; a row
// pointer stays valid while the worker fetches the next row into its other scratch.
struct IdatRows {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 3;  // 3: 8-bit RGB; 1: 8-bit palette indices
  std::size_t scratch_size = 0;
  const uint8_t* (*fetch)(void* source, unsigned worker, uint32_t y, uint8_t* scratch) = nullptr;
  void* source = nullptr;

  std::size_t row_bytes() const { return std::size_t{width} * bytes_per_pixel; }
};

// The smallest bands made when none are asked for: about 512 KiB of input, at least one
// row. Pictures that deflate to little get larger bands, so that the tables each band
// carries stay a small part of the file.
uint32_t idat_band_rows(const IdatRows& rows);

// Libpng's adaptive filter choice for one row: writes the filter type byte and the filtered
// row (1 + row.size() bytes) to out. prev is the row above (all zero for the first row).
// all_filters false: a one-row picture, only None and Sub are tried.
void idat_filter_row(std::span<const uint8_t> row, std::span<const uint8_t> prev,
                     uint32_t bytes_per_pixel, bool all_filters, uint8_t* out);

struct IdatEncoder;
struct IdatEncoderDeleter {
  void operator()(IdatEncoder* encoder) const;
};
using IdatEncoderPtr = std::unique_ptr<IdatEncoder, IdatEncoderDeleter>;

// Starts threads workers (0: available_cores()) on bands of band_rows rows (0: sized, and
// the way of deflating chosen, from how sample stripes of the picture deflate, the same for
// any thread count; given: libpng's way). The threads run ahead of the reader by a bounded
// number of bands. None when memory or threads cannot be had; destroying the encoder stops
// and joins its threads.
IdatEncoderPtr idat_start(const IdatRows& rows, unsigned threads, uint32_t band_rows);

// How many bands the stream has, and the rows of each (the last may have fewer).
uint32_t idat_bands(const IdatEncoder* encoder);
uint32_t idat_rows_per_band(const IdatEncoder* encoder);

// The threads an encoder actually runs (at most the bands there are).
unsigned idat_threads(const IdatEncoder* encoder);

enum class IdatPiece { Data, End, NoMemory };

// The next piece of the zlib stream, in order, waiting until it is ready. Data: data/size
// hold it, valid until the next call. End: the stream is complete. NoMemory: a worker ran
// out of memory; the stream cannot be completed.
IdatPiece idat_next(IdatEncoder* encoder, const uint8_t** data, std::size_t* size);
