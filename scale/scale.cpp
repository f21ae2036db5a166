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

#include "base/stop_request.h"
#include "base/threads.h"
#include "picture/aspect_fit.h"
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

// How many contiguous bands rows are split into: at most one per thread of the budget, and
// none so small that its thread costs more than it saves.
unsigned band_count(uint32_t rows, uint64_t pixels_per_row, unsigned thread_budget) {
  const uint64_t by_size = std::max<uint64_t>(1, uint64_t{rows} * pixels_per_row / kPixelsPerThread);
  return static_cast<unsigned>(std::min<uint64_t>({thread_budget, kMaxThreads, by_size, rows}));
}

uint32_t band_start(uint32_t rows, unsigned bands, unsigned band) {
  return static_cast<uint32_t>(uint64_t{rows} * band / bands);
}

// Runs work(band, first_row, end_row) for each band over [0, rows), each band on a thread of
// its own. Every pixel is a pure function of the source, so the split never changes the
// result. A thread that cannot be started leaves its band to the calling thread.
template <typename Work>
void for_row_bands(uint32_t rows, unsigned bands, const Work& work) {
  if (bands <= 1) {
    work(0u, 0u, rows);
    return;
  }
  std::array<std::thread, kMaxThreads> threads;
  std::array<bool, kMaxThreads> inline_band{};
  for (unsigned i = 1; i < bands; ++i) {
    try {
      threads[i] = std::thread(work, i, band_start(rows, bands, i), band_start(rows, bands, i + 1));
    } catch (const std::exception&) {
      inline_band[i] = true;
    }
  }
  work(0u, band_start(rows, bands, 0), band_start(rows, bands, 1));
  for (unsigned i = 1; i < bands; ++i) {
    if (inline_band[i]) {
      work(i, band_start(rows, bands, i), band_start(rows, bands, i + 1));
    } else {
      threads[i].join();
    }
  }
}

// The destination's finished rows as one count from the top while bands finish theirs in
// any order: the count runs through every band done so far and stops in the first that is
// not. The last row waits for the caller (see StreamedScale::rows).
class BandRows {
 public:
  BandRows(RowProgress* out, uint32_t rows, unsigned bands)
      : out_(out), rows_(rows), bands_(bands), done_(bands) {
    for (unsigned i = 0; i < bands; ++i) done_[i].store(band_start(rows, bands, i));
  }

  void advance(unsigned band, uint32_t end) {
    done_[band].store(end, std::memory_order_release);
    out_->publish(std::min(made(), rows_ - 1));
  }

  // Rows [0, made()) are finished.
  uint32_t made() const {
    for (unsigned i = 0; i < bands_; ++i) {
      const uint32_t done = done_[i].load(std::memory_order_acquire);
      if (done < band_start(rows_, bands_, i + 1)) return done;
    }
    return rows_;
  }

 private:
  RowProgress* out_;
  uint32_t rows_;
  unsigned bands_;
  std::vector<std::atomic<uint32_t>> done_;
};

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
enum class Kernel { None, Average, Bilinear, Palette };

class KernelScale {
 public:
  // Sets up the scale of source (width x height) to dw x dh; false when memory runs out.
  // streamed: the source comes in as it decodes.
  bool prepare(const BitMap* source, int32_t width, int32_t height, bool palette, int32_t dw,
               int32_t dh, const std::vector<uint32_t>* cregs, ScaleQuality quality,
               bool streamed) {
    // The caller's budget: the band threads are new threads with a budget of their own.
    thread_budget_ = picture_thread_budget();
    source_ = source;
    width_ = width;
    height_ = height;
    palette_ = palette;
    dw_ = dw;
    dh_ = dh;
    dest_ = AllocBitMap(static_cast<uint32_t>(dw), static_cast<uint32_t>(dh), 32, BMF_ARGB32,
                        nullptr);
    if (!dest_) return false;

    const uint64_t bytes_per_pixel = palette ? 1 : 4;
    std::size_t source_bytes = 0;
    if (!checked_image_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                            bytes_per_pixel, &source_row_, &source_bytes)) {
      return false;
    }
    if (source_row_ > static_cast<std::size_t>(INT32_MAX)) return false;

    sx_ = static_cast<double>(width) / static_cast<double>(dw);
    sy_ = static_cast<double>(height) / static_cast<double>(dh);

    RenderInfo ri;
    if (p96LockBitMap(dest_.get(), &ri) == 0) return false;
    dest_base_ = static_cast<uint8_t*>(ri.Memory);
    dest_row_ = ri.BytesPerRow;

    // Pens outside a short colour table read as black rather than past its end.
    if (palette) {
      if (cregs->size() >= kTableWords) {
        ctable_ = cregs->data();
      } else {
        std::copy(cregs->begin(), cregs->end(), padded_.begin());
        ctable_ = padded_.data();
      }
    }
    kernel_ = Kernel::Palette;
    if (!palette) {
      kernel_ = quality == ScaleQuality::Figures  ? Kernel::Bilinear
                : quality == ScaleQuality::Photos ? Kernel::Average
                                                  : Kernel::None;
    }

    // Destination rows per step: as many as a band of about kBandBytes of source feeds.
    const auto band_rows = std::max<int64_t>(4, static_cast<int64_t>(kBandBytes / source_row_));
    step_ = static_cast<int32_t>(std::clamp<double>(
        std::floor(static_cast<double>(band_rows - 4) / sy_), 1.0, static_cast<double>(dh)));
    // The work of a destination row: its pixels and its share of the source to convert.
    const uint64_t source_pixels =
        uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height);
    const uint64_t work_per_row =
        static_cast<uint64_t>(dw) + source_pixels / static_cast<uint32_t>(dh);
    bands_ = band_count(static_cast<uint32_t>(dh), work_per_row, thread_budget_);
    // A reduction keeps pace with its decoder on one thread; more would only wait for rows,
    // and starting them slows the decoder down.
    if (streamed && uint64_t{static_cast<uint32_t>(dw)} * static_cast<uint32_t>(dh) <= source_pixels) {
      bands_ = 1;
    }
    return true;
  }

  // Makes every row, waiting for each source row in source_rows when given, and telling
  // dest_rows of each destination row made. False when a row could not be made (memory, a
  // source that ended short, a stop request).
  bool run(const RowProgress* source_rows, BandRows* dest_rows) {
    // Any other setting writes no pixel; the destination stays cleared.
    if (kernel_ == Kernel::None) return true;
    std::atomic<bool> failed{false};
    const auto rows = [&](unsigned band_index, uint32_t first, uint32_t end) {
      const auto band_end = static_cast<int32_t>(end);
      int32_t most = 0;
      for (auto at = static_cast<int32_t>(first); at < band_end; at += step_) {
        const SourceRows want = source_rows_for(at, std::min(band_end, at + step_));
        most = std::max(most, want.end - want.first);
      }
      SourceBand rows_in(source_, width_, palette_, source_row_);
      if (!rows_in.reserve(most)) {
        failed = true;
        return;
      }
      ScaleBand band;
      band.count = dw_;
      band.sx = sx_;
      band.sy = sy_;
      band.dest = dest_base_;
      band.dest_bytes_per_row = dest_row_;
      const auto bpr = static_cast<int32_t>(source_row_);
      // A stop request ends the work between steps.
      for (auto at = static_cast<int32_t>(first); at < band_end; at += step_) {
        if (stop_requested()) {
          failed = true;
          return;
        }
        band.first_row = at;
        band.end_row = std::min(band_end, at + step_);
        const SourceRows want = source_rows_for(band.first_row, band.end_row);
        if (source_rows != nullptr && !source_rows->wait(static_cast<uint32_t>(want.end))) {
          failed = true;
          return;
        }
        const uint8_t* memory = rows_in.hold(want);
        band.buffer_first_row = want.first;
        switch (kernel_) {
          case Kernel::Average:
            scaleband_average(reinterpret_cast<const uint32_t*>(memory), bpr, width_, height_,
                              band);
            break;
          case Kernel::Bilinear:
            scaleband_bilinear(reinterpret_cast<const uint32_t*>(memory), bpr, width_, height_,
                               band);
            break;
          case Kernel::Palette:
            scaleband_bilinear_clut(memory, ctable_, bpr, width_, height_, band);
            break;
          case Kernel::None:
            break;
        }
        if (dest_rows != nullptr) dest_rows->advance(band_index, static_cast<uint32_t>(band.end_row));
      }
    };
    for_row_bands(static_cast<uint32_t>(dh_), bands_, rows);
    return !failed;
  }

  BitMap* dest() const { return dest_.get(); }
  BitMapPtr take_dest() { return std::move(dest_); }
  unsigned bands() const { return bands_; }
  uint32_t dest_height() const { return static_cast<uint32_t>(dh_); }

 private:
  SourceRows source_rows_for(int32_t first, int32_t end) const {
    return source_rows(first, end, sy_, height_);
  }

  const BitMap* source_ = nullptr;
  int32_t width_ = 0, height_ = 0, dw_ = 0, dh_ = 0;
  bool palette_ = false;
  unsigned thread_budget_ = 1;
  unsigned bands_ = 1;
  BitMapPtr dest_;
  std::size_t source_row_ = 0;
  double sx_ = 0, sy_ = 0;
  uint8_t* dest_base_ = nullptr;
  std::ptrdiff_t dest_row_ = 0;
  std::array<uint32_t, kTableWords> padded_{};
  const uint32_t* ctable_ = nullptr;
  Kernel kernel_ = Kernel::None;
  int32_t step_ = 1;
};

BitMapPtr kernel_scale(const BitMap* source, int32_t width, int32_t height, bool palette,
                       int32_t dw, int32_t dh, const std::vector<uint32_t>* cregs,
                       ScaleQuality quality) {
  KernelScale scale;
  if (!scale.prepare(source, width, height, palette, dw, dh, cregs, quality, false)) {
    return nullptr;
  }
  if (!scale.run(nullptr, nullptr) || stop_requested()) return nullptr;
  return scale.take_dest();
}

}  // namespace

namespace {

enum class Way { None, Copy, System, Kernel };

// What scale_bitmap does with this request, with the two places fitted as it fits them.
Way way_of(const BitMap* source, int32_t source_width, int32_t* dest_width, int32_t* dest_height,
           const std::vector<uint32_t>* cregs, ScaleQuality quality) {
  if (source == nullptr || dest_width == nullptr || dest_height == nullptr) return Way::None;
  if (source_width <= 0 || *dest_width <= 0 || *dest_height <= 0) return Way::None;
  const auto height = static_cast<int32_t>(GetBitMapAttr(source, BMA_HEIGHT));
  const auto depth = static_cast<int32_t>(GetBitMapAttr(source, BMA_DEPTH));
  if (height <= 0 || depth <= 0) return Way::None;
  // A width beyond the bitmap's would leave part of the buffer unread.
  if (static_cast<uint32_t>(source_width) > GetBitMapAttr(source, BMA_WIDTH)) return Way::None;

  if (*dest_width == source_width && *dest_height == height) return Way::Copy;

  fit_to_aspect(source_width, height, dest_width, dest_height);
  const int32_t dw = *dest_width;
  const int32_t dh = *dest_height;

  // A box that fits back to the source size is a copy too: a kernel at factor 1 would
  // shift (bilinear) or blur (average) the picture.
  if (dw == source_width && dh == height) return Way::Copy;
  // An extreme aspect ratio can fit a side to 0; there is no picture to make.
  if (dw <= 0 || dh <= 0) return Way::None;

  const bool has_table = cregs != nullptr && !cregs->empty();
  if (quality == ScaleQuality::Poor || (!has_table && depth <= 8)) return Way::System;
  return Way::Kernel;
}

}  // namespace

BitMapPtr scale_bitmap(const BitMap* source, int32_t source_width, int32_t* dest_width,
                       int32_t* dest_height, const std::vector<uint32_t>* cregs,
                       ScaleQuality quality) {
  const Way way = way_of(source, source_width, dest_width, dest_height, cregs, quality);
  if (way == Way::None) return nullptr;
  const auto height = static_cast<int32_t>(GetBitMapAttr(source, BMA_HEIGHT));
  const auto depth = static_cast<int32_t>(GetBitMapAttr(source, BMA_DEPTH));
  switch (way) {
    case Way::None:
      return nullptr;
    case Way::Copy:
      return exact_copy(source, source_width, height, depth);
    case Way::System: {
      // Full 32-bit sizes: cut to 16 bits they would scale pictures beyond 65535 pixels
      // wrongly.
      BitMapPtr scaled = system_scale(source, static_cast<uint32_t>(source_width),
                                      static_cast<uint32_t>(height),
                                      static_cast<uint32_t>(*dest_width),
                                      static_cast<uint32_t>(*dest_height));
      return stop_requested() ? nullptr : std::move(scaled);
    }
    case Way::Kernel:
      break;
  }
  return kernel_scale(source, source_width, height, depth <= 8, *dest_width, *dest_height, cregs,
                      quality);
}

struct StreamedScale::Work {
  KernelScale scale;  // a scale by the kernels
  BitMapPtr copy;     // or the source at its own size
  std::unique_ptr<BandRows> bands;
  std::thread thread;

  BitMap* dest() const { return copy ? copy.get() : scale.dest(); }
};

namespace {

// The copy's rows as the source's come, a few at a time; false if they stop coming. The
// last row is left to the caller, as the kernels leave it.
bool copy_rows(const BitMap* source, int32_t width, BitMap* copy, const RowProgress* source_rows,
               RowProgress* rows) {
  constexpr uint32_t kRowsAtOnce = 16;
  const uint32_t height = copy->height;
  for (uint32_t y = 0; y < height;) {
    const uint32_t end = std::min(height, y + kRowsAtOnce);
    if (stop_requested() || !source_rows->wait(end)) return false;
    BltBitMap(source, 0, static_cast<int32_t>(y), copy, 0, static_cast<int32_t>(y), width,
              static_cast<int32_t>(end - y));
    y = end;
    rows->publish(std::min(y, height - 1));
  }
  return true;
}

}  // namespace

std::unique_ptr<StreamedScale> StreamedScale::start(const BitMap* source, int32_t source_width,
                                                    int32_t* dest_width, int32_t* dest_height,
                                                    const std::vector<uint32_t>* cregs,
                                                    ScaleQuality quality,
                                                    const RowProgress* source_rows) {
  // The sizes change only when the scale goes this way: scale_bitmap fits them itself.
  int32_t dw = dest_width != nullptr ? *dest_width : 0;
  int32_t dh = dest_height != nullptr ? *dest_height : 0;
  const Way way =
      source_rows != nullptr ? way_of(source, source_width, &dw, &dh, cregs, quality) : Way::None;
  if (way != Way::Kernel && way != Way::Copy) return nullptr;
  const auto height = static_cast<int32_t>(GetBitMapAttr(source, BMA_HEIGHT));
  const auto depth = static_cast<int32_t>(GetBitMapAttr(source, BMA_DEPTH));
  std::unique_ptr<StreamedScale> streamed(new StreamedScale);
  auto work = std::make_unique<Work>();
  if (way == Way::Copy) {
    // exact_copy's bitmap, filled as the rows come.
    work->copy = AllocBitMap(static_cast<uint32_t>(source_width), static_cast<uint32_t>(height),
                             static_cast<uint32_t>(depth), BMF_MINPLANES, source);
    if (!work->copy) return nullptr;
  } else {
    if (!work->scale.prepare(source, source_width, height, depth <= 8, dw, dh, cregs, quality,
                             true)) {
      return nullptr;
    }
    work->bands = std::make_unique<BandRows>(&streamed->rows_, work->scale.dest_height(),
                                             work->scale.bands());
  }
  StreamedScale* self = streamed.get();
  try {
    work->thread = std::thread([self, w = work.get(), source, source_width, source_rows] {
      const uint32_t rows = w->dest()->height;
      const bool made = w->copy ? copy_rows(source, source_width, w->copy.get(), source_rows,
                                            &self->rows_)
                                : w->scale.run(source_rows, w->bands.get()) &&
                                      w->bands->made() == rows;
      // The last row goes out only once the source is vouched for: a writer that has taken
      // every row finishes its file, and a source that fails at its very end must not.
      const bool ok = made && source_rows->wait_closed();
      if (ok) self->rows_.publish(rows);
      self->rows_.close(ok);
    });
  } catch (const std::exception&) {
    return nullptr;
  }
  streamed->work_ = std::move(work);
  *dest_width = dw;
  *dest_height = dh;
  return streamed;
}

StreamedScale::~StreamedScale() {
  if (work_ && work_->thread.joinable()) work_->thread.join();
}

const BitMap* StreamedScale::destination() const { return work_->dest(); }

BitMapPtr StreamedScale::finish() {
  if (work_->thread.joinable()) work_->thread.join();
  if (!rows_.wait_closed()) return nullptr;
  return work_->copy ? std::move(work_->copy) : work_->scale.take_dest();
}
