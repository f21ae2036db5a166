// The scale driver: exact copy, system scaler, or one kernel call per destination pixel.
#include "scale/scale.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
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

// Below this much work per worker (destination pixels plus their share of the source) a
// thread costs more than it saves: a small picture on a busy machine waits longest for the
// last of many threads to be scheduled.
constexpr uint64_t kPixelsPerThread = 1 << 18;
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

// The source rows the kernels read for destination rows [first, end): the average kernel's
// box reaches a row either side of t = min(floor(fy), height - 1), the bilinear kernels
// min(ceil(fy), height - 1) and the row below it, so rows t - 1 to t + 2 cover both. fy is
// the product the kernels form, so the rows are theirs exactly.
struct SourceRows {
  int32_t first = 0;
  int32_t end = 0;
};

SourceRows source_rows(int32_t first, int32_t end, double sy, int32_t height) {
  const auto t = [&](int32_t y) {
    const double fy = y * sy;
    if (!(fy > 0.0)) return int32_t{0};
    if (fy >= static_cast<double>(height)) return height - 1;
    return static_cast<int32_t>(fy);
  };
  return {std::max(0, t(first) - 1), std::min(height, t(end - 1) + 3)};
}

// A thread's band of source rows, converted as the kernels come to them: one pen byte or
// one 0xAARRGGBB word per pixel, as the whole-source buffer would hold those rows.
constexpr std::size_t kBandBytes = std::size_t{1} << 17;

class SourceBand {
 public:
  SourceBand(const BitMap* source, int32_t width, bool palette, std::size_t row_bytes)
      : width_(width), row_bytes_(row_bytes) {
    rp_.BitMap = const_cast<BitMap*>(source);  // only read through
    info_.BytesPerRow = static_cast<int32_t>(row_bytes);
    info_.RGBFormat = palette ? RGBFB_CLUT : RGBFB_A8R8G8B8;
  }

  bool reserve(int32_t rows) {
    memory_.reset(static_cast<uint8_t*>(AllocVec(static_cast<std::size_t>(rows) * row_bytes_)));
    info_.Memory = memory_.get();
    return memory_ != nullptr;
  }

  // Holds rows [want.first, want.end); rows already held are moved, not converted again.
  // Rows are only ever wanted further down, never above the first held.
  const uint8_t* hold(SourceRows want) {
    int32_t from = want.first;
    if (want.first >= held_.first && want.first < held_.end) {
      const std::size_t kept = static_cast<std::size_t>(want.first - held_.first) * row_bytes_;
      std::memmove(memory_.get(), memory_.get() + kept,
                   static_cast<std::size_t>(held_.end - want.first) * row_bytes_);
      from = held_.end;
    }
    if (want.end > from) {
      p96ReadPixelArray(&info_, 0, static_cast<uint32_t>(from - want.first), &rp_, 0,
                        static_cast<uint32_t>(from), static_cast<uint32_t>(width_),
                        static_cast<uint32_t>(want.end - from));
    }
    held_ = want;
    return memory_.get();
  }

 private:
  int32_t width_;
  std::size_t row_bytes_;
  RastPort rp_;
  RenderInfo info_;
  std::unique_ptr<uint8_t, FreeVecDeleter> memory_;
  SourceRows held_;
};

// The palette and true-colour paths: the destination locked once and written as 32-bit
// words, one kernel evaluation per pixel. The source is converted for the kernels a band at
// a time on each thread, never as a whole second copy.
BitMapPtr kernel_scale(const BitMap* source, int32_t width, int32_t height, bool palette,
                       int32_t dw, int32_t dh, const std::vector<uint32_t>* cregs,
                       ScaleQuality quality) {
  // The caller's budget: the band threads are new threads with a budget of their own.
  const unsigned thread_budget = picture_thread_budget();
  BitMapPtr dest = AllocBitMap(static_cast<uint32_t>(dw), static_cast<uint32_t>(dh), 32,
                               BMF_ARGB32, nullptr);
  if (!dest) return nullptr;

  const uint64_t bytes_per_pixel = palette ? 1 : 4;
  std::size_t source_row = 0;
  std::size_t source_bytes = 0;
  if (!checked_image_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                          bytes_per_pixel, &source_row, &source_bytes)) {
    return nullptr;
  }
  if (source_row > static_cast<std::size_t>(INT32_MAX)) return nullptr;

  const double sx = static_cast<double>(width) / static_cast<double>(dw);
  const double sy = static_cast<double>(height) / static_cast<double>(dh);

  RenderInfo ri;
  const uint32_t lock = p96LockBitMap(dest.get(), &ri);
  if (lock == 0) return nullptr;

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
  // Any other setting writes no pixel; the destination stays cleared.
  if (kernel == Kernel::None) return dest;

  // Destination rows per step: as many as a band of about kBandBytes of source feeds.
  const auto band_rows = std::max<int64_t>(4, static_cast<int64_t>(kBandBytes / source_row));
  const auto step = static_cast<int32_t>(std::clamp<double>(
      std::floor(static_cast<double>(band_rows - 4) / sy), 1.0, static_cast<double>(dh)));

  std::atomic<bool> out_of_memory{false};
  // One kernel evaluation per destination pixel at fx = x * sx, fy = y * sy; the band
  // forms do exactly that without a call per pixel.
  const auto rows = [&](uint32_t first, uint32_t end) {
    const auto band_end = static_cast<int32_t>(end);
    int32_t most = 0;
    for (auto at = static_cast<int32_t>(first); at < band_end; at += step) {
      const SourceRows want = source_rows(at, std::min(band_end, at + step), sy, height);
      most = std::max(most, want.end - want.first);
    }
    SourceBand rows_in(source, width, palette, source_row);
    if (!rows_in.reserve(most)) {
      out_of_memory = true;
      return;
    }
    ScaleBand band;
    band.count = dw;
    band.sx = sx;
    band.sy = sy;
    band.dest = dest_base;
    band.dest_bytes_per_row = dest_row;
    // A stop request ends the work between steps.
    for (auto at = static_cast<int32_t>(first); at < band_end && !stop_requested(); at += step) {
      band.first_row = at;
      band.end_row = std::min(band_end, at + step);
      const SourceRows want = source_rows(band.first_row, band.end_row, sy, height);
      const uint8_t* memory = rows_in.hold(want);
      band.buffer_first_row = want.first;
      switch (kernel) {
        case Kernel::Average:
          scaleband_average(reinterpret_cast<const uint32_t*>(memory), bpr, width, height, band);
          break;
        case Kernel::Bilinear:
          scaleband_bilinear(reinterpret_cast<const uint32_t*>(memory), bpr, width, height, band);
          break;
        case Kernel::Palette:
          scaleband_bilinear_clut(memory, ctable, bpr, width, height, band);
          break;
        case Kernel::None:
          break;
      }
    }
  };
  // The work of a destination row: its pixels and its share of the source to convert.
  const uint64_t source_pixels =
      uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height);
  const uint64_t work_per_row =
      static_cast<uint64_t>(dw) + source_pixels / static_cast<uint32_t>(dh);
  for_row_bands(static_cast<uint32_t>(dh), work_per_row, thread_budget, rows);
  if (out_of_memory || stop_requested()) return nullptr;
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
