#include "convert/png_writer.h"

#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/dos_file.h"
#include "convert/png_idat.h"
#include "convert/row_decoders.h"

namespace {

// What the callbacks reach through libpng's I/O and memory pointers; one per write.
struct PngWrite {
  BPTR file = nullptr;
  int32_t faultCode = 0;
  bool out_of_memory = false;
};

enum class PenKind { TrueColour, Plain, Ehb, Ham };

// Everything one encoding needs, as plain values and raw pointers: it crosses the libpng
// recovery point.
struct PngJob {
  const RastPort* rp;
  const BitMap* direct;  // set when the bitmap's own rows are what libpng takes
  RastPort* work_rp;  // one per thread that reads pens
  uint32_t width;
  uint32_t height;
  PenKind kind;
  uint8_t* row;
  const uint8_t* palette;
  const png_color* plte;
  int plte_entries;
  uint8_t* (*decode)(const uint8_t*, const uint8_t*, uint8_t*, uint16_t);
  IdatEncoder* idat;  // set when the image data is made in bands on several threads
};

void write_data_fn(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  if (length > UINT32_MAX || FWrite(w->file, data, static_cast<uint32_t>(length), 1) != 1) {
    w->faultCode = IoErr();
    png_error(png, "write error");
  }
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

// Row y as libpng takes it: the bitmap's own row, or row (row_size bytes) filled with it.
const uint8_t* read_row(const PngJob* job, RastPort* work_rp, uint32_t y, uint8_t* row) {
  if (job->direct != nullptr) return job->direct->row(y);
  if (job->kind == PenKind::TrueColour) {
    RenderInfo ri;
    ri.Memory = row;
    ri.BytesPerRow = 0;
    ri.RGBFormat = RGBFB_R8G8B8;
    p96ReadPixelArray(&ri, 0, 0, job->rp, 0, y, job->width, 1);
    return row;
  }
  uint8_t* pens = job->kind == PenKind::Ham ? row + pen_row_offset(job->width) : row;
  const uint32_t got = ReadPixelLine8(job->rp, 0, y, job->width, pens, work_rp);
  // Columns past the bitmap are pen 0; the buffer still holds the last row's colours.
  if (got < job->width) std::memset(pens + got, 0, job->width - got);
  if (job->kind == PenKind::Ham) {
    job->decode(pens, job->palette, row, static_cast<uint16_t>(job->width));
  }
  return row;
}

const uint8_t* fetch_row(const void* source, unsigned worker, uint32_t y, uint8_t* scratch) {
  const auto* job = static_cast<const PngJob*>(source);
  return read_row(job, job->work_rp == nullptr ? nullptr : job->work_rp + worker, y, scratch);
}

void write_rows(png_structp png, const PngJob* job) {
  for (uint32_t y = 0; y < job->height; ++y) {
    png_write_row(png, read_row(job, job->work_rp, y, job->row));
  }
}

// The bands as IDAT chunks in order, then IEND: libpng's end would insist on its own IDAT.
void write_bands(png_structp png, PngWrite* w, IdatEncoder* idat) {
  static const png_byte kIdat[5] = {'I', 'D', 'A', 'T', 0};
  static const png_byte kIend[5] = {'I', 'E', 'N', 'D', 0};
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  for (;;) {
    const IdatPiece piece = idat_next(idat, &data, &size);
    if (piece == IdatPiece::End) break;
    if (piece == IdatPiece::NoMemory) {
      w->out_of_memory = true;
      png_error(png, "out of memory");
    }
    while (size > 0) {
      const std::size_t n = std::min<std::size_t>(size, std::size_t{1} << 30);
      png_write_chunk(png, kIdat, data, n);
      data += n;
      size -= n;
    }
  }
  png_write_chunk(png, kIend, nullptr, 0);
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
  const int colour_type = job->kind == PenKind::TrueColour || job->kind == PenKind::Ham
                              ? PNG_COLOR_TYPE_RGB
                              : PNG_COLOR_TYPE_PALETTE;
  png_set_IHDR(png, info, job->width, job->height, 8, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, job->plte, job->plte_entries);
  png_write_info(png, info);
  if (job->idat != nullptr) {
    write_bands(png, w, job->idat);
  } else {
    write_rows(png, job);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

int32_t save_bitmap_as_png(const char* path, const BitMap* bitmap, int32_t width,
                           const ColorMap* cm, const PngEncoding& encoding) {
  if (bitmap == nullptr || path == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  if (width <= 0) return failed(ERROR_BAD_NUMBER);
  RastPort rp;
  InitRastPort(&rp);
  rp.BitMap = const_cast<BitMap*>(bitmap);  // only read
  const uint32_t depth = GetBitMapAttr(bitmap, BMA_DEPTH);
  if (depth <= 8 && cm == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  const uint32_t mode = colour_map_mode_id(cm);
  const auto w = static_cast<uint32_t>(width);

  PngJob job{};
  job.rp = &rp;
  job.width = w;
  job.height = GetBitMapAttr(bitmap, BMA_HEIGHT);
  job.kind = PenKind::TrueColour;
  if (depth <= 8) {
    job.kind = PenKind::Plain;
    if (mode != INVALID_ID && (mode & HAM_KEY)) {
      job.kind = PenKind::Ham;
    } else if (mode != INVALID_ID && (mode & EXTRAHALFBRITE_KEY)) {
      job.kind = PenKind::Ehb;
    }
  }
  // The HAM decoders count in 16 bits and a HAM row cannot be cut without changing it.
  if (job.kind == PenKind::Ham && w > 65535) return failed(ERROR_OBJECT_WRONG_TYPE);

  // All entries a pen can reach exist, and those the mode does not fill are black.
  std::array<uint8_t, 256 * 3> palette{};
  std::array<png_color, 256> plte{};
  if (job.kind != PenKind::TrueColour) {
    const uint32_t n = 1u << depth;
    const uint32_t from_map = job.kind == PenKind::Ham ? n / 4 : job.kind == PenKind::Ehb ? 32 : n;
    for (uint32_t i = 0; i < from_map; ++i) {
      uint32_t rgb[3];
      GetRGB32(cm, i, 1, rgb);
      for (int c = 0; c < 3; ++c) palette[i * 3 + c] = static_cast<uint8_t>(rgb[c] >> 24);
    }
    if (job.kind == PenKind::Ehb) {
      for (uint32_t i = 0; i < 32 * 3; ++i) palette[32 * 3 + i] = palette[i] >> 1;
    }
    for (uint32_t i = 0; i < n; ++i) plte[i] = {palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]};
    job.plte = plte.data();
    job.plte_entries = static_cast<int>(n);
    job.palette = palette.data();
    job.decode = depth == 6 ? convert_ham6 : convert_ham8;
  }

  if (job.kind == PenKind::TrueColour && bitmap->format == PixelFormat::R8G8B8 &&
      w <= bitmap->width) {
    job.direct = bitmap;
  }

  // Buffers come before the file, so that a lack of memory touches nothing.
  const std::size_t row_size =
      job.kind == PenKind::TrueColour ? std::size_t{w} * 3
      : job.kind == PenKind::Ham      ? std::size_t{w} * 3 + 31
                                      : std::size_t{w} + 31;
  std::unique_ptr<uint8_t, FreeVecDeleter> row(static_cast<uint8_t*>(AllocVec(row_size, MEMF_ANY)));
  if (!row) return failed(ERROR_NO_FREE_STORE);
  // Columns past the bitmap stay black.
  std::memset(row.get(), 0, row_size);
  job.row = row.get();

  // Large pictures are filtered and deflated in bands on several threads.
  unsigned threads = encoding.threads != 0 ? encoding.threads : idat_available_threads();
  const std::size_t pixel_bytes = (job.kind == PenKind::TrueColour || job.kind == PenKind::Ham ? 3u : 1u) *
                                  std::size_t{w} * job.height;
  if (pixel_bytes < encoding.parallel_from || job.height == 0) threads = 1;
  // Each thread that reads pens has its own work bitmap.
  const unsigned readers = job.kind == PenKind::TrueColour ? 0 : threads;
  std::vector<BitMapPtr> work;
  std::vector<RastPort> work_rp(readers);
  for (unsigned i = 0; i < readers; ++i) {
    work.push_back(AllocBitMap(w, 1, depth, 0, nullptr));
    if (!work.back()) return failed(ERROR_NO_FREE_STORE);
    InitRastPort(&work_rp[i]);
    work_rp[i].BitMap = work.back().get();
  }
  job.work_rp = work_rp.data();
  IdatEncoderPtr idat;
  if (threads > 1) {
    IdatRows rows;
    rows.width = w;
    rows.height = job.height;
    rows.bytes_per_pixel = job.kind == PenKind::TrueColour || job.kind == PenKind::Ham ? 3 : 1;
    rows.scratch_size = row_size;
    rows.fetch = fetch_row;
    rows.source = &job;
    // Without threads libpng does the work alone.
    idat = idat_start(rows, threads, encoding.band_rows);
    job.idat = idat.get();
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
