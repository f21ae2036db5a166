#include "convert/writers/png_writer.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/stop_request.h"
#include "base/threads.h"
#include "convert/bitmap_rows.h"
#include "convert/dos_file.h"
#include "convert/metadata_write.h"
#include "convert/writers/png_idat.h"
#include "picture/formats/png_idat_decode.h"

namespace {

// What the callbacks reach through libpng's I/O and memory pointers; one per write.
struct PngWrite {
  BPTR file = nullptr;
  uint64_t written = 0;  // bytes given to the file so far
  int32_t faultCode = 0;
  bool out_of_memory = false;
};

// What one encoding reads, as plain values and raw pointers: it crosses the libpng recovery
// point.
struct PngJob {
  BitmapRows* rows;  // one reader for libpng, or one per band thread
  bool indexed;
  const png_color* plte;
  int plte_entries;
  IdatEncoder* idat;  // set when the image data is made in bands on several threads
  const std::vector<PngChunk>* chunks;  // metadata chunks before IDAT, or none
  std::vector<uint8_t>* bands;  // the bands' bytes, gathered where the index cannot be
                                // written after them
  std::vector<uint8_t>* index;
};

void write_data_fn(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  if (length > UINT32_MAX || FWrite(w->file, data, static_cast<uint32_t>(length), 1) != 1) {
    w->faultCode = IoErr();
    png_error(png, "write error");
  }
  w->written += length;
}

void output_flush_fn(png_structp png) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  if (FFlush(w->file) == DOSFALSE) {
    w->faultCode = IoErr();
    png_error(png, "flush error");
  }
}

// libpng's own handlers print; ours stay silent and go straight to the recovery point.
[[noreturn]] void error_fn(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void warning_fn(png_structp /*png*/, png_const_charp /*message*/) {}

png_voidp malloc_fn(png_structp png, png_alloc_size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) static_cast<PngWrite*>(png_get_mem_ptr(png))->out_of_memory = true;
  return p;
}
void free_fn(png_structp /*png*/, png_voidp p) { std::free(p); }

void write_rows(png_structp png, const PngJob* job) {
  for (uint32_t y = 0; y < job->rows->height; ++y) {
    if (stop_requested()) png_error(png, "stopped");
    png_write_row(png, read_bitmap_row(job->rows, y));
  }
}

// A band thread's row: its reader reuses one buffer, and the filters need the row above too.
const uint8_t* fetch_row(void* source, unsigned worker, uint32_t y, uint8_t* scratch) {
  BitmapRows* rows = static_cast<BitmapRows*>(source) + worker;
  const uint8_t* row = read_bitmap_row(rows, y);
  if (rows->direct != nullptr) return row;
  const bool pens = rows->kind != PenKind::TrueColour && rows->decode == nullptr;
  std::memcpy(scratch, row, std::size_t{rows->width} * (pens ? 1 : 3));
  return scratch;
}

// The band index (picture/png_idat_decode.h): the band count, then for each band where its
// deflate data starts in the concatenated IDAT data (8 bytes) and its first row (4 bytes).
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A band's bytes as IDAT chunks.
void write_idat(png_structp png, const uint8_t* p, std::size_t left) {
  static const png_byte kIdat[5] = {'I', 'D', 'A', 'T', 0};
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, std::size_t{1} << 30);
    png_write_chunk(png, kIdat, p, n);
    p += n;
    left -= n;
  }
}

// The bands' index, their IDAT chunks in order, then IEND: libpng's end would insist on its
// own IDAT. The index comes before the image data, where the bands' sizes are not known yet:
// a file is given the index's chunk first and its contents once the bands are written, so
// that each band is written as it is made; what cannot be written twice (a pipe) gets the
// bands gathered in memory and written after the index.
void write_bands(png_structp png, PngWrite* w, IdatEncoder* idat, std::vector<uint8_t>* bands,
                 std::vector<uint8_t>* index) {
  static const png_byte kIend[5] = {'I', 'E', 'N', 'D', 0};
  static const png_byte kIndex[5] = {static_cast<png_byte>(kBandIndexChunk[0]),
                                     static_cast<png_byte>(kBandIndexChunk[1]),
                                     static_cast<png_byte>(kBandIndexChunk[2]),
                                     static_cast<png_byte>(kBandIndexChunk[3]), 0};
  const uint32_t count = idat_bands(idat);
  const uint32_t rows = idat_rows_per_band(idat);
  // No exception may cross libpng: a lack of memory is reported as libpng's error.
  bool no_memory = false;
  try {
    index->assign(4 + std::size_t{count} * 12, 0);
  } catch (const std::bad_alloc&) {
    no_memory = true;
  }
  if (no_memory) {
    w->out_of_memory = true;
    png_error(png, "out of memory");
  }
  put_be32(index->data(), count);
  const bool streamed = CanWriteAt(w->file);
  const uint64_t index_at = w->written;
  if (streamed) png_write_chunk(png, kIndex, index->data(), index->size());
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  uint32_t made = 0;
  uint64_t written = 0;  // image data so far
  for (uint32_t b = 0;; ++b) {
    const IdatPiece piece = idat_next(idat, &data, &size);
    if (piece == IdatPiece::End) {
      made = b;
      break;
    }
    if (piece == IdatPiece::NoMemory || b >= count) {
      w->out_of_memory = true;
      png_error(png, "out of memory");
    }
    // Band 0 starts after the zlib header.
    const uint64_t at = b == 0 ? 2 : written;
    uint8_t* e = index->data() + 4 + std::size_t{b} * 12;
    put_be32(e, static_cast<uint32_t>(at >> 32));
    put_be32(e + 4, static_cast<uint32_t>(at));
    put_be32(e + 8, b * rows);
    if (streamed) {
      write_idat(png, data, size);
    } else {
      try {
        bands->insert(bands->end(), data, data + size);
      } catch (const std::bad_alloc&) {
        no_memory = true;
      }
      if (no_memory) {
        w->out_of_memory = true;
        png_error(png, "out of memory");
      }
    }
    written += size;
  }
  if (made != count) png_error(png, "bands missing");
  if (!streamed) {
    png_write_chunk(png, kIndex, index->data(), index->size());
    // An IDAT chunk for each band, as the index says where they start.
    for (uint32_t b = 0; b < count; ++b) {
      const uint8_t* e = index->data() + 4 + std::size_t{b} * 12;
      const uint64_t at = b == 0 ? 0 : (uint64_t{be32(e)} << 32 | be32(e + 4));
      const uint8_t* next = e + 12;
      const uint64_t end = b + 1 == count ? bands->size() : (uint64_t{be32(next)} << 32 | be32(next + 4));
      write_idat(png, bands->data() + at, static_cast<std::size_t>(end - at));
    }
  }
  png_write_chunk(png, kIend, nullptr, 0);
  if (streamed) {
    // The index's contents and CRC over the chunk written first (its length stays).
    uLong crc = crc32(0, kIndex, 4);
    crc = crc32_z(crc, index->data(), index->size());
    uint8_t crc_bytes[4];
    put_be32(crc_bytes, static_cast<uint32_t>(crc));
    if (WriteAt(w->file, index_at + 8, index->data(), index->size()) == DOSFALSE ||
        WriteAt(w->file, index_at + 8 + index->size(), crc_bytes, 4) == DOSFALSE) {
      w->faultCode = IoErr();
      png_error(png, "write error");
    }
  }
}

// The only frame with a recovery point; nothing here has a destructor.
int32_t encode(PngWrite* w, const PngJob* job) {
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, w, error_fn, warning_fn, w,
                                              malloc_fn, free_fn);
  if (png == nullptr) return ERROR_NO_FREE_STORE;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return ERROR_NO_FREE_STORE;
  }
  png_set_compression_level(png, -1);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (w->faultCode != 0) return w->faultCode;
    return w->out_of_memory ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE;
  }
  png_set_write_fn(png, w, write_data_fn, output_flush_fn);
  // The picture sizes the bitmap services allow, not libpng's reading safeguard.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<char*>("Software");
  text.text = const_cast<char*>("Dravendel Computers");
  text.text_length = std::strlen(text.text);
  png_set_text(png, info, &text, 1);
  const int colour_type = job->indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, job->rows->width, job->rows->height, 8, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, job->plte, job->plte_entries);
  png_write_info(png, info);
  if (job->chunks != nullptr) {
    for (const PngChunk& c : *job->chunks) {
      png_write_chunk(png, reinterpret_cast<png_const_bytep>(c.type), c.data.data(), c.data.size());
    }
  }
  if (job->idat != nullptr) {
    write_bands(png, w, job->idat, job->bands, job->index);
  } else {
    write_rows(png, job);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

int32_t save_bitmap_as_png(const char* path, const BitMap* bitmap, int32_t width,
                           const ColorMap* cm, const PngEncoding& encoding,
                           const Metadata* metadata) {
  if (bitmap == nullptr || path == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  if (width <= 0) return failed(ERROR_BAD_NUMBER);
  const auto w = static_cast<uint32_t>(width);
  // Buffers come before the file, so that a lack of memory touches nothing.
  BitmapRows rows;
  if (const int32_t rc = open_bitmap_rows(bitmap, w, cm, PenOutput::Indexed, &rows); rc != 0) {
    return failed(rc);
  }
  // The HAM decoders count in 16 bits and a HAM row cannot be cut without changing it.
  if (rows.kind == PenKind::Ham && w > 65535) return failed(ERROR_OBJECT_WRONG_TYPE);

  PngJob job{};
  job.rows = &rows;
  std::vector<PngChunk> chunks;
  if (metadata != nullptr) {
    try {
      chunks = png_metadata_chunks(*metadata);
    } catch (const std::bad_alloc&) {
      return failed(ERROR_NO_FREE_STORE);
    }
  }
  job.chunks = chunks.empty() ? nullptr : &chunks;
  job.indexed = rows.kind == PenKind::Plain || rows.kind == PenKind::Ehb;
  std::array<png_color, 256> plte{};
  if (job.indexed) {
    const uint32_t n = 1u << rows.depth;
    const uint8_t* p = rows.palette.data();
    for (uint32_t i = 0; i < n; ++i) plte[i] = {p[i * 3], p[i * 3 + 1], p[i * 3 + 2]};
    job.plte = plte.data();
    job.plte_entries = static_cast<int>(n);
  }

  // Large pictures are filtered and deflated in bands on several threads, each with a
  // reader of its own; without threads libpng does the work alone.
  // With threads 0 the way depends on the picture alone, not on the calling thread's budget
  // (base/threads.h), so a batch writes the same bytes however many pictures run at once.
  const bool automatic = encoding.threads == 0;
  unsigned threads = automatic ? picture_thread_budget() : encoding.threads;
  const uint32_t bytes_per_pixel = job.indexed ? 1 : 3;
  const bool large = std::size_t{bytes_per_pixel} * w * rows.height >= encoding.parallel_from;
  std::unique_ptr<BitmapRows[]> readers;
  std::vector<uint8_t> bands;
  std::vector<uint8_t> band_index;
  IdatEncoderPtr idat;
  if (large && (automatic || threads > 1)) {
    readers.reset(new (std::nothrow) BitmapRows[threads]);
    if (!readers) return failed(ERROR_NO_FREE_STORE);
    for (unsigned i = 0; i < threads; ++i) {
      if (const int32_t rc = open_bitmap_rows(bitmap, w, cm, PenOutput::Indexed, &readers[i]); rc != 0) {
        return failed(rc);
      }
    }
    IdatRows image;
    image.width = w;
    image.height = rows.height;
    image.bytes_per_pixel = bytes_per_pixel;
    image.scratch_size = std::size_t{w} * bytes_per_pixel;
    image.fetch = fetch_row;
    image.source = readers.get();
    idat = idat_start(image, threads, encoding.band_rows);
    job.idat = idat.get();
    job.bands = &bands;
    job.index = &band_index;
  }

  BPTR file = Open(path, MODE_NEWFILE);
  if (file == nullptr) return IoErr();
  SetVBuf(file, nullptr, BUF_FULL, 16384);
  PngWrite state;
  state.file = file;
  int32_t rc = encode(&state, &job);
  if (rc == 0) {
    if (FFlush(file) == DOSTRUE) {
      SetFileComplete(file);
    } else {
      rc = IoErr();
    }
  }
  if (Close(file) == DOSFALSE && rc == 0) rc = IoErr();
  if (rc != 0) SetIoErr(rc);
  return rc;
}
