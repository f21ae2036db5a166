// The scale driver: exact copy, system scaler, or one kernel call per destination pixel.
#include "scale/scale.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <thread>

#include "picture/aspect_fit.h"
#include "picture/stop_request.h"
#include "picture/threads.h"
#include "scale/kernels.h"

ScaleQuality status_scale = ScaleQuality::Photos;

namespace {

constexpr std::size_t kPens = 256;
constexpr std::size_t kTableWords = kPens * 3;

// Below this many destination pixels per worker a thread costs more than it saves.
constexpr uint64_t kPixelsPerThread = 1 << 16;
constexpr unsigned kMaxThreads = 64;

// Runs work(first_row, end_row) over [0, rows) in contiguous bands, at most one per thread
// of the budget. Every pixel is a pure function of the source, so the split never changes
// the result. A thread that cannot be started leaves its band to the calling thread.
template <typename Work>
void for_row_bands(uint32_t rows, uint64_t pixels_per_row, unsigned thread_budget,
                   const Work& work) {
  const uint64_t by_size = std::max<uint64_t>(1, uint64_t{rows} * pixels_per_row / kPixelsPerThread);
  const auto bands = static_cast<unsigned>(
      std::min<uint64_t>({thread_budget, kMaxThreads, by_size, rows}));
  if (bands <= 1) {
    work(0u, rows);
    return;
  }
  std::array<std::thread, kMaxThreads> threads;
  std::array<bool, kMaxThreads> inline_band{};
  const auto band_start = [&](unsigned i) {
    return static_cast<uint32_t>(uint64_t{rows} * i / bands);
  };
  for (unsigned i = 1; i < bands; ++i) {
    try {
      threads[i] = std::thread(work, band_start(i), band_start(i + 1));
    } catch (const std::exception&) {
      inline_band[i] = true;
    }
  }
  work(band_start(0), band_start(1));
  for (unsigned i = 1; i < bands; ++i) {
    if (inline_band[i]) {
      work(band_start(i), band_start(i + 1));
    } else {
      threads[i].join();
    }
  }
}

// A bitmap of the source's depth and format holding width x height of it unchanged.
BitMapPtr exact_copy(const BitMap* source, int32_t width, int32_t height, int32_t depth) {
  BitMapPtr copy = AllocBitMap(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                               static_cast<uint32_t>(depth), BMF_MINPLANES, source);
  if (!copy) return nullptr;
  BltBitMap(source, 0, 0, copy.get(), 0, 0, width, height);
  return copy;
}

// Asks for huge pages on a large block not yet touched: a new 100 MB buffer otherwise costs
// tens of thousands of page faults, more than converting the source into it. Only a hint.
void advise_huge_pages(void* memory, std::size_t size) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (memory == nullptr || size < 2 * kHuge) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + size) / page * page;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// The palette and true-colour paths: the whole source converted once into a private buffer,
// the destination locked once and written as 32-bit words, one kernel call per pixel.
BitMapPtr kernel_scale(const BitMap* source, int32_t width, int32_t height, bool palette,
                       int32_t dw, int32_t dh, const std::vector<uint32_t>* cregs,
                       ScaleQuality quality) {
  // The caller's budget: the band threads are new threads with a budget of their own.
  const unsigned thread_budget = picture_thread_budget();
  BitMapPtr dest = AllocBitMap(static_cast<uint32_t>(dw), static_cast<uint32_t>(dh), 32,
                               BMF_ARGB32, nullptr);
  if (!dest) return nullptr;

  // One pen byte or one 0xAARRGGBB word per source pixel, plus one destination row.
  const uint64_t bytes_per_pixel = palette ? 1 : 4;
  std::size_t source_row = 0;
  std::size_t source_bytes = 0;
  if (!checked_image_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                          bytes_per_pixel, &source_row, &source_bytes)) {
    return nullptr;
  }
  const std::size_t tail = std::size_t{static_cast<uint32_t>(dw)} * 4;
  if (source_row > static_cast<std::size_t>(INT32_MAX) || source_bytes > SIZE_MAX - tail) {
    return nullptr;
  }
  std::unique_ptr<void, FreeVecDeleter> buffer(AllocVec(source_bytes + tail));
  if (!buffer) return nullptr;
  advise_huge_pages(buffer.get(), source_bytes + tail);
  advise_huge_pages(dest->planes.get(), dest->bytes_per_row * dest->height);

  const double sx = static_cast<double>(width) / static_cast<double>(dw);
  const double sy = static_cast<double>(height) / static_cast<double>(dh);

  RastPort rp;
  rp.BitMap = const_cast<BitMap*>(source);  // only read through
  RenderInfo ri;
  ri.Memory = buffer.get();
  ri.BytesPerRow = static_cast<int32_t>(source_row);
  ri.RGBFormat = palette ? RGBFB_CLUT : RGBFB_A8R8G8B8;
  const RenderInfo read_info = ri;
  for_row_bands(static_cast<uint32_t>(height), static_cast<uint32_t>(width), thread_budget,
                [&](uint32_t first, uint32_t end) {
                  p96ReadPixelArray(&read_info, 0, first, &rp, 0, first,
                                    static_cast<uint32_t>(width), end - first);
                });
  if (stop_requested()) return nullptr;

  const uint32_t lock = p96LockBitMap(dest.get(), &ri);
  if (lock == 0) return nullptr;
  {
    auto* const dest_base = static_cast<uint8_t*>(ri.Memory);
    const std::ptrdiff_t dest_row = ri.BytesPerRow;
    const auto bpr = static_cast<int32_t>(source_row);

    // Pens outside a short colour table read as black rather than past its end.
    std::array<uint32_t, kTableWords> padded{};
    const uint32_t* ctable = nullptr;
    if (palette) {
      if (cregs->size() >= kTableWords) {
        ctable = cregs->data();
      } else {
        std::copy(cregs->begin(), cregs->end(), padded.begin());
        ctable = padded.data();
      }
    }

    enum class Kernel { None, Average, Bilinear, Palette };
    Kernel kernel = Kernel::Palette;
    if (!palette) {
      kernel = quality == ScaleQuality::Figures  ? Kernel::Bilinear
               : quality == ScaleQuality::Photos ? Kernel::Average
                                                 : Kernel::None;
    }

    // One kernel evaluation per destination pixel at fx = x * sx, fy = y * sy; the band
    // forms do exactly that without a call per pixel.
    const auto band_rows = [&](uint32_t first, uint32_t end) {
      ScaleBand band;
      band.first_row = static_cast<int32_t>(first);
      band.end_row = static_cast<int32_t>(end);
      band.count = dw;
      band.sx = sx;
      band.sy = sy;
      band.dest = dest_base;
      band.dest_bytes_per_row = dest_row;
      const auto* words = static_cast<const uint32_t*>(buffer.get());
      const auto* pens = static_cast<const uint8_t*>(buffer.get());
      switch (kernel) {
        case Kernel::Average:
          scaleband_average(words, bpr, width, height, band);
          break;
        case Kernel::Bilinear:
          scaleband_bilinear(words, bpr, width, height, band);
          break;
        case Kernel::Palette:
          scaleband_bilinear_clut(pens, ctable, bpr, width, height, band);
          break;
        case Kernel::None:
          break;
      }
    };
    // A band at a time of kStopRows rows, so that a stop request ends the work soon.
    constexpr uint32_t kStopRows = 8;
    const auto rows = [&](uint32_t first, uint32_t end) {
      for (uint32_t at = first; at < end && !stop_requested(); at += kStopRows) {
        band_rows(at, std::min(end, at + kStopRows));
      }
    };
    // Any other setting writes no pixel; the destination stays cleared.
    if (kernel != Kernel::None) {
      for_row_bands(static_cast<uint32_t>(dh), static_cast<uint32_t>(dw), thread_budget, rows);
    }
  }
  if (stop_requested()) return nullptr;
  return dest;
}

}  // namespace

BitMapPtr scale_bitmap(const BitMap* source, int32_t source_width, int32_t* dest_width,
                       int32_t* dest_height, const std::vector<uint32_t>* cregs,
                       ScaleQuality quality) {
  if (source == nullptr || dest_width == nullptr || dest_height == nullptr) return nullptr;
  if (source_width <= 0 || *dest_width <= 0 || *dest_height <= 0) return nullptr;
  const auto height = static_cast<int32_t>(GetBitMapAttr(source, BMA_HEIGHT));
  const auto depth = static_cast<int32_t>(GetBitMapAttr(source, BMA_DEPTH));
  if (height <= 0 || depth <= 0) return nullptr;
  // A width beyond the bitmap's would leave part of the buffer unread.
  if (static_cast<uint32_t>(source_width) > GetBitMapAttr(source, BMA_WIDTH)) return nullptr;

  if (*dest_width == source_width && *dest_height == height) {
    return exact_copy(source, source_width, height, depth);
  }

  fit_to_aspect(source_width, height, dest_width, dest_height);
  const int32_t dw = *dest_width;
  const int32_t dh = *dest_height;

  // A box that fits back to the source size is a copy too: a kernel at factor 1 would
  // shift (bilinear) or blur (average) the picture.
  if (dw == source_width && dh == height) return exact_copy(source, source_width, height, depth);
  // An extreme aspect ratio can fit a side to 0; there is no picture to make.
  if (dw <= 0 || dh <= 0) return nullptr;

  const bool has_table = cregs != nullptr && !cregs->empty();
  if (quality == ScaleQuality::Poor || (!has_table && depth <= 8)) {
    // Full 32-bit sizes: cut to 16 bits they would scale pictures beyond 65535 pixels wrongly.
    BitMapPtr scaled = system_scale(source, static_cast<uint32_t>(source_width),
                                    static_cast<uint32_t>(height), static_cast<uint32_t>(dw),
                                    static_cast<uint32_t>(dh));
    return stop_requested() ? nullptr : std::move(scaled);
  }
  return kernel_scale(source, source_width, height, depth <= 8, dw, dh, cregs, quality);
}
