#include "convert/writers/tiff_writer.h"

#include <libdeflate.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "convert/bitmap_rows.h"
#include "convert/dos_file.h"
#include "base/stop_request.h"
#include "base/threads.h"

namespace {

constexpr std::size_t kStripBytes = 64 * 1024;
// Past this many bytes of pixels the offsets may not fit classic TIFF's 32 bits.
constexpr uint64_t kBigTiffFrom = uint64_t{0xF0000000};

struct TiffClose {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using OptionsPtr = std::unique_ptr<TIFFOpenOptions, OptionsFree>;

struct CompressorFree {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using CompressorPtr = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// The file as libtiff lays it out, in memory: libtiff goes back to patch offsets, and the
// file layer only appends.
struct MemoryFile {
  std::vector<uint8_t> data;
  uint64_t position = 0;
  bool out_of_memory = false;
};

tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(handle);
  if (size < 0 || f->position >= f->data.size()) return 0;
  const auto n = static_cast<std::size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(size), f->data.size() - f->position));
  std::memcpy(buffer, f->data.data() + f->position, n);
  f->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t handle, void* buffer, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(handle);
  if (size < 0) return -1;
  const uint64_t end = f->position + static_cast<uint64_t>(size);
  try {
    if (end > f->data.size()) {
      if (end > f->data.capacity())
        f->data.reserve(std::max<std::size_t>(end, f->data.capacity() * 3 / 2));
      f->data.resize(end);
    }
  } catch (const std::bad_alloc&) {
    f->out_of_memory = true;
    return -1;
  }
  std::memcpy(f->data.data() + f->position, buffer, static_cast<std::size_t>(size));
  f->position = end;
  return size;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(handle);
  switch (whence) {
    case SEEK_SET:
      f->position = offset;
      break;
    case SEEK_CUR:
      f->position += offset;
      break;
    case SEEK_END:
      f->position = f->data.size() + offset;
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  return f->position;
}

int close_proc(thandle_t /*handle*/) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<MemoryFile*>(handle)->data.size(); }
int map_proc(thandle_t /*handle*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void unmap_proc(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}

// libtiff's messages would go to stderr; the job explains failures itself.
int silent_handler(TIFF* /*tiff*/, void* /*data*/, const char* /*module*/, const char* /*fmt*/,
                   va_list /*ap*/) {
  return 1;
}

// The strips, predicted and deflated by any number of threads and taken in order.
struct Strips {
  const RgbImage* image = nullptr;
  uint32_t rows_per_strip = 0;
  uint32_t count = 0;
  int level = 6;
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> ready;  // under lock
  std::atomic<uint32_t> next{0};
  std::atomic<bool> abandon{false};
  bool out_of_memory = false;  // under lock
  std::mutex lock;
  std::condition_variable done;
};

// Strip i into its buffer; false when memory ran out.
bool compress_strip(Strips* s, uint32_t i, libdeflate_compressor* compressor,
                    std::vector<uint8_t>* scratch) {
  const RgbImage& image = *s->image;
  const uint32_t first = i * s->rows_per_strip;
  const uint32_t rows = std::min(s->rows_per_strip, image.height - first);
  const std::size_t row_bytes = std::size_t{image.width} * 3;
  const std::size_t bytes = row_bytes * rows;
  try {
    scratch->resize(bytes);
    // The horizontal predictor: each sample less the same sample of the pixel to its left.
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* in = image.pixels + (first + r) * image.stride;
      uint8_t* o = scratch->data() + r * row_bytes;
      std::memcpy(o, in, std::min<std::size_t>(3, row_bytes));
      for (std::size_t k = 3; k < row_bytes; ++k) o[k] = static_cast<uint8_t>(in[k] - in[k - 3]);
    }
    std::vector<uint8_t>& out = s->out[i];
    out.resize(libdeflate_zlib_compress_bound(compressor, bytes));
    out.resize(
        libdeflate_zlib_compress(compressor, scratch->data(), bytes, out.data(), out.size()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void worker(Strips* s) {
  CompressorPtr compressor(libdeflate_alloc_compressor(s->level));
  std::vector<uint8_t> scratch;
  for (;;) {
    const uint32_t i = s->next.fetch_add(1);
    if (i >= s->count || s->abandon.load()) return;
    const bool ok =
        compressor && !stop_requested() && compress_strip(s, i, compressor.get(), &scratch);
    std::lock_guard<std::mutex> hold(s->lock);
    if (ok) {
      s->ready[i] = 1;
    } else {
      s->out_of_memory = !compressor || !stop_requested();
      s->abandon = true;
    }
    s->done.notify_all();
  }
}

struct Workers {
  Strips* strips;
  std::vector<std::thread> threads;
  ~Workers() {
    strips->abandon = true;
    for (std::thread& t : threads) t.join();
  }
};

bool set_tags(TIFF* tiff, const RgbImage& image, uint32_t rows_per_strip) {
  return TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width) &&
         TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height) &&
         TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
         TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3) &&
         TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
         TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
         TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
         TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
         TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 72.0) &&
         TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 72.0) &&
         TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

// Every strip into the file in order, compressed on the workers or, without them, here.
int32_t write_strips(TIFF* tiff, Strips* s, unsigned threads, const MemoryFile& file) {
  Workers workers{s, {}};
  CompressorPtr compressor;
  std::vector<uint8_t> scratch;
  if (threads > 1) {
    try {
      for (unsigned t = 0; t < threads; ++t) workers.threads.emplace_back(worker, s);
    } catch (const std::exception&) {
      // Fewer threads than asked for still do the work; none at all, this one.
    }
  }
  if (workers.threads.empty()) {
    compressor.reset(libdeflate_alloc_compressor(s->level));
    if (!compressor) return ERROR_NO_FREE_STORE;
  }
  for (uint32_t i = 0; i < s->count; ++i) {
    if (workers.threads.empty()) {
      if (stop_requested()) return ERROR_OBJECT_WRONG_TYPE;
      if (!compress_strip(s, i, compressor.get(), &scratch)) return ERROR_NO_FREE_STORE;
    } else {
      std::unique_lock<std::mutex> hold(s->lock);
      s->done.wait(hold, [&] { return s->ready[i] != 0 || s->abandon.load(); });
      if (s->ready[i] == 0) return s->out_of_memory ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE;
    }
    std::vector<uint8_t>& strip = s->out[i];
    if (TIFFWriteRawStrip(tiff, i, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) {
      return file.out_of_memory ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE;
    }
    std::vector<uint8_t>().swap(strip);
  }
  return 0;
}

}  // namespace

int32_t save_bitmap_as_tiff(const char* path, const BitMap* bitmap, int32_t width,
                            const ColorMap* cm, const TiffEncoding& encoding) {
  if (bitmap == nullptr || path == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  if (width <= 0 || encoding.deflate_level < 1 || encoding.deflate_level > 12)
    return failed(ERROR_BAD_NUMBER);

  RgbImage image;
  if (const int32_t rc = read_rgb_image(bitmap, static_cast<uint32_t>(width), cm, &image);
      rc != 0) {
    return failed(rc);
  }
  const std::size_t row_bytes = std::size_t{image.width} * 3;
  Strips strips;
  strips.image = &image;
  strips.rows_per_strip =
      static_cast<uint32_t>(std::clamp<std::size_t>(kStripBytes / row_bytes, 1, image.height));
  strips.count = (image.height + strips.rows_per_strip - 1) / strips.rows_per_strip;
  strips.level = encoding.deflate_level;
  try {
    strips.out.resize(strips.count);
    strips.ready.assign(strips.count, 0);
  } catch (const std::bad_alloc&) {
    return failed(ERROR_NO_FREE_STORE);
  }

  OptionsPtr options(TIFFOpenOptionsAlloc());
  if (!options) return failed(ERROR_NO_FREE_STORE);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), silent_handler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), silent_handler, nullptr);
  MemoryFile file;
  const bool big = uint64_t{row_bytes} * image.height >= kBigTiffFrom;
  TiffPtr tiff(TIFFClientOpenExt("picture", big ? "w8" : "w", &file, read_proc, write_proc,
                                 seek_proc, close_proc, size_proc, map_proc, unmap_proc,
                                 options.get()));
  if (!tiff) return failed(file.out_of_memory ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE);
  if (!set_tags(tiff.get(), image, strips.rows_per_strip)) return failed(ERROR_OBJECT_WRONG_TYPE);

  const unsigned threads = encoding.threads == 0 ? picture_thread_budget() : encoding.threads;
  const unsigned useful =
      static_cast<unsigned>(std::min<uint32_t>(strips.count, std::max(1u, threads)));
  if (const int32_t rc = write_strips(tiff.get(), &strips, useful, file); rc != 0)
    return failed(rc);
  if (!TIFFWriteDirectory(tiff.get())) {
    return failed(file.out_of_memory ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE);
  }
  tiff.reset();
  if (file.out_of_memory) return failed(ERROR_NO_FREE_STORE);
  image = {};
  if (stop_requested()) return failed(ERROR_OBJECT_WRONG_TYPE);
  return write_whole_file(path, file.data.data(), file.data.size());
}
