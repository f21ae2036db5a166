/*
 * Turns a bitmap into a WebP file in one pass: check the arguments, build libwebp's configuration,
 * read the pixels as RGB, import them into a WebPPicture, encode. The picture then leaves by one
 * of two ways: without metadata the encoder's output goes through write_fn straight into a
 * buffered file, with metadata it is encoded in memory, wrapped by the mux and written at once.
 * The callbacks share state with the caller only through the picture's custom pointer, so writer,
 * pointer and progress hook must be set before WebPEncode. A stop request is looked at between the
 * steps and, through the progress hook, inside the encoder.
 */
#include "convert/writers/webp_writer.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "convert/bitmap_rows.h"
#include "convert/dos_file.h"
#include "base/stop_request.h"
#include "base/threads.h"

namespace {

constexpr uint32_t kMaxSide = WEBP_MAX_DIMENSION;  // 16383

// Frees what the picture holds; the record itself lives in the writer's frame.
struct PictureFree {
  void operator()(WebPPicture* picture) const { WebPPictureFree(picture); }
};
using PicturePtr = std::unique_ptr<WebPPicture, PictureFree>;

// What libwebp's callbacks reach through the picture's custom pointer.
struct WebpWrite {
  // Borrowed: save_bitmap_as_webp opens and closes it.
  BPTR file = nullptr;
  // Stays 0 until a write fails; code_of prefers it to libwebp's own error.
  int32_t faultCode = 0;
};

int write_fn(const uint8_t* data, size_t size, const WebPPicture* picture) {
  auto* w = static_cast<WebpWrite*>(picture->custom_ptr);
  if (size == 0) return 1;
  // The piece goes out as a single block, so any answer but 1 is a failure. The size test comes
  // first because the cast would cut a larger size short.
  if (size > UINT32_MAX || FWrite(w->file, data, static_cast<uint32_t>(size), 1) != 1) {
    w->faultCode = IoErr();
    return 0;
  }
  return 1;
}

int progress_fn(int /*percent*/, const WebPPicture* /*picture*/) {
  // A 0 makes WebPEncode give up and return failure, which code_of reports as
  // ERROR_OBJECT_WRONG_TYPE.
  return stop_requested() ? 0 : 1;
}

// libwebp turns R, G, B into Y, U, V two rows at a time, each pair on its own, so bands of an
// even number of rows converted apart give exactly the planes of the whole; on several
// threads that takes a twentieth off a large picture's encoding.
constexpr uint64_t kBandsFrom = uint64_t{1} << 19;  // pixels

// Needs whole's planes allocated and first even, since chroma row first / 2 serves two picture
// rows. Each band writes only its own rows of the planes, so bands can run side by side without a
// lock.
bool import_band(const RgbImage& image, uint32_t first, uint32_t rows, WebPPicture* whole) {
  WebPPicture band;
  if (!WebPPictureInit(&band)) return false;
  band.width = whole->width;
  band.height = static_cast<int>(rows);
  PicturePtr owner(&band);
  if (!WebPPictureImportRGB(&band, image.pixels + first * image.stride,
                            static_cast<int>(image.stride))) {
    return false;
  }
  const auto width = static_cast<std::size_t>(whole->width);
  // Rounded up as libwebp does for odd sides: a width of 5 has 3 chroma samples a row.
  const std::size_t uv_width = (width + 1) / 2;
  // Row by row, as the two pictures may have different strides.
  for (uint32_t r = 0; r < rows; ++r) {
    std::memcpy(whole->y + (first + r) * static_cast<std::size_t>(whole->y_stride),
                band.y + r * static_cast<std::size_t>(band.y_stride), width);
  }
  // Only the last band can have an odd number of rows; 245 rows give 123 chroma rows.
  for (uint32_t r = 0; r < (rows + 1) / 2; ++r) {
    const std::size_t to = (first / 2 + r) * static_cast<std::size_t>(whole->uv_stride);
    const std::size_t from = r * static_cast<std::size_t>(band.uv_stride);
    std::memcpy(whole->u + to, band.u + from, uv_width);
    std::memcpy(whole->v + to, band.v + from, uv_width);
  }
  return true;
}

bool import_rgb(WebPPicture* picture, const RgbImage& image, unsigned threads) {
  const uint64_t pixels = uint64_t{image.width} * image.height;
  // Bands copy Y, U and V planes only, so an ARGB (lossless) picture takes the plain import.
  if (picture->use_argb || threads < 2 || pixels < kBandsFrom) {
    return WebPPictureImportRGB(picture, image.pixels, static_cast<int>(image.stride)) != 0;
  }
  if (!WebPPictureAlloc(picture)) return false;
  // The share per thread rounded up, then up to an even number: 1001 rows on 4 threads give 251,
  // then 252. Three workers take 756 rows and the calling thread the last 245.
  const uint32_t band_rows = ((image.height + threads - 1) / threads + 1) & ~1u;
  std::vector<std::thread> workers;
  std::atomic<bool> ok{true};
  uint32_t first = 0;
  try {
    // The strict comparison leaves at least one row for the calling thread.
    for (; first + band_rows < image.height; first += band_rows) {
      // first is captured by value because the loop moves it on while the worker runs.
      workers.emplace_back([&, first] {
        if (!import_band(image, first, band_rows, picture)) ok = false;
      });
    }
  } catch (const std::exception&) {
    // The rest on this thread.
  }
  // If a thread could not start, first still stands at its band, so this call covers everything
  // from there down.
  const bool last = import_band(image, first, image.height - first, picture);
  // Joined before ok is read, and before the vector goes: destroying a joinable thread ends the
  // program.
  for (std::thread& t : workers) t.join();
  return ok && last;
}

int32_t code_of(const WebPPicture& picture, const WebpWrite& w) {
  if (w.faultCode != 0) return w.faultCode;
  return picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
                 picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY
             ? ERROR_NO_FREE_STORE
             : ERROR_OBJECT_WRONG_TYPE;
}

struct MuxFree {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
using MuxPtr = std::unique_ptr<WebPMux, MuxFree>;

struct MemoryFree {
  void operator()(WebPMemoryWriter* memory) const { WebPMemoryWriterClear(memory); }
};
using MemoryPtr = std::unique_ptr<WebPMemoryWriter, MemoryFree>;

struct DataFree {
  void operator()(WebPData* data) const { WebPDataClear(data); }
};
using DataPtr = std::unique_ptr<WebPData, DataFree>;

// The picture encoded in memory, then the extended format around it with the camera data's
// chunks (libwebp's mux writes VP8X with the EXIF and XMP flags), then the file at once.
int32_t write_with_metadata(const char* path, const WebPConfig& config, WebPPicture* picture,
                            const Metadata& metadata) {
  WebPMemoryWriter memory_record;
  WebPMemoryWriterInit(&memory_record);
  MemoryPtr memory(&memory_record);
  picture->writer = WebPMemoryWrite;
  picture->custom_ptr = memory.get();
  picture->progress_hook = progress_fn;
  if (!WebPEncode(&config, picture)) {
    // No file is involved yet, so the code comes from libwebp's error alone.
    const WebpWrite none;
    return failed(code_of(*picture, none));
  }
  // Declared after memory and so destroyed before it on an early return, as it refers to that
  // buffer.
  MuxPtr mux(WebPMuxNew());
  if (!mux) return failed(ERROR_NO_FREE_STORE);
  const WebPData image{memory->mem, memory->size};
  // No copies: the chunks' bytes outlive the mux.
  bool ok = WebPMuxSetImage(mux.get(), &image, 0) == WEBP_MUX_OK;
  if (ok && !metadata.exif.empty()) {
    const WebPData exif{metadata.exif.data(), metadata.exif.size()};
    ok = WebPMuxSetChunk(mux.get(), "EXIF", &exif, 0) == WEBP_MUX_OK;
  }
  if (ok && !metadata.xmp.empty()) {
    const WebPData xmp{reinterpret_cast<const uint8_t*>(metadata.xmp.data()), metadata.xmp.size()};
    ok = WebPMuxSetChunk(mux.get(), "XMP ", &xmp, 0) == WEBP_MUX_OK;
  }
  WebPData assembled_record;
  WebPDataInit(&assembled_record);
  DataPtr assembled(&assembled_record);
  if (!ok || WebPMuxAssemble(mux.get(), assembled.get()) != WEBP_MUX_OK)
    return failed(ERROR_NO_FREE_STORE);
  // The assembled file has its own bytes, so the mux and then the encoded image can go before the
  // write.
  mux.reset();
  memory.reset();
  // Last chance to stop with the destination untouched.
  if (stop_requested()) return failed(ERROR_OBJECT_WRONG_TYPE);
  return write_whole_file(path, assembled->bytes, assembled->size);
}

}  // namespace

int32_t save_bitmap_as_webp(const char* path, const BitMap* bitmap, int32_t width,
                            const ColorMap* cm, const WebpEncoding& encoding) {
  if (bitmap == nullptr || path == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  if (width <= 0 || encoding.quality < 0 || encoding.quality > 100 || encoding.method < 0 ||
      encoding.method > 6 || encoding.lossless_level < 0 || encoding.lossless_level > 9) {
    return failed(ERROR_BAD_NUMBER);
  }
  // The cast is sound only because a width of 0 or less was refused above.
  if (static_cast<uint32_t>(width) > kMaxSide || GetBitMapAttr(bitmap, BMA_HEIGHT) > kMaxSide) {
    return failed(ERROR_WEBP_SIDE_TOO_LARGE);
  }

  WebPConfig config;
  if (!WebPConfigInit(&config)) return failed(ERROR_OBJECT_WRONG_TYPE);
  if (encoding.lossless) {
    if (!WebPConfigLosslessPreset(&config, encoding.lossless_level))
      return failed(ERROR_BAD_NUMBER);
  } else {
    config.quality = static_cast<float>(encoding.quality);
    config.method = encoding.method;
  }
  const unsigned threads = encoding.threads == 0 ? picture_thread_budget() : encoding.threads;
  config.thread_level = threads > 1 ? 1 : 0;
  if (!WebPValidateConfig(&config)) return failed(ERROR_BAD_NUMBER);

  // The pixels, and libwebp's own copy of them (YUV for lossy, ARGB for lossless), come
  // before the file, so that a lack of memory touches nothing.
  RgbImage image;
  if (const int32_t rc = read_rgb_image(bitmap, static_cast<uint32_t>(width), cm, &image);
      rc != 0) {
    return failed(rc);
  }
  WebPPicture record;
  if (!WebPPictureInit(&record)) return failed(ERROR_OBJECT_WRONG_TYPE);
  PicturePtr picture(&record);
  // Must be set before the import: it decides which planes libwebp fills.
  picture->use_argb = config.lossless;
  picture->width = static_cast<int>(image.width);
  picture->height = static_cast<int>(image.height);
  if (!import_rgb(picture.get(), image, threads)) {
    return failed(ERROR_NO_FREE_STORE);
  }
  image = {};  // a decoded copy is no longer needed
  if (stop_requested()) return failed(ERROR_OBJECT_WRONG_TYPE);

  if (encoding.metadata != nullptr && !encoding.metadata->empty()) {
    return write_with_metadata(path, config, picture.get(), *encoding.metadata);
  }

  BPTR file = Open(path, MODE_NEWFILE);
  if (file == nullptr) return IoErr();
  // With 64 KiB gathered before a write, a full disk may show only at FFlush or Close, so both are
  // checked.
  SetVBuf(file, nullptr, BUF_FULL, 65536);
  WebpWrite state;
  state.file = file;
  picture->writer = write_fn;
  picture->custom_ptr = &state;
  picture->progress_hook = progress_fn;
  int32_t rc = 0;
  if (!WebPEncode(&config, picture.get())) {
    rc = code_of(*picture, state);
  } else if (FFlush(file) == DOSTRUE) {
    // Reached only when encoding and flushing both succeeded, and done before Close; a failed file
    // is closed without the mark.
    SetFileComplete(file);
  } else {
    rc = IoErr();
  }
  // An earlier error is the cause and keeps its place over one from Close.
  if (Close(file) == DOSFALSE && rc == 0) rc = IoErr();
  // Set after Close, so that IoErr() agrees with the returned code.
  if (rc != 0) SetIoErr(rc);
  return rc;
}
