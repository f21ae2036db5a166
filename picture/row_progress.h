// Rows of a bitmap that one thread is still filling while others already use them: a
// decoder filling a source that the scaler reads, the scaler filling a destination that a
// writer reads. Rows are final from the top down.
#pragma once

#include "picture/metadata.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "picture/bitmap.h"

class RowProgress {
 public:
  // Rows [0, rows) are final. Never goes back: a smaller count than before changes nothing.
  // Cheap while no one waits for the rows it makes final.
  void publish(uint32_t rows) noexcept;
  // No more rows will come; ok says the filler finished its whole bitmap and vouches for it.
  void close(bool ok) noexcept;
  // Blocks until rows [0, rows) are final (true) or the filler has closed short of them.
  bool wait(uint32_t rows) const noexcept;
  // Blocks until the filler closes; its ok.
  bool wait_closed() const noexcept;

 private:
  static constexpr uint32_t kNoOne = UINT32_MAX;
  std::atomic<uint32_t> ready_{0};
  std::atomic<bool> closed_{false};
  bool ok_ = false;  // under lock_, set with closed_
  // The fewest rows any sleeping reader waits for: a publish that reaches it wakes them,
  // one that does not stays a single store.
  mutable std::atomic<uint32_t> wanted_{kNoOne};
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
};

// A decoder's offer of its rows before it has decoded them all, to a job that starts
// scaling and writing at once. A decoder that offers fills the bitmap top to bottom and
// never changes a row once published.
class RowStream {
 public:
  virtual ~RowStream() = default;
  // The bitmap exists, width x height, and its rows will come. At most one begin is
  // accepted; false (no taker) means the decoder works as it would without a stream.
  virtual bool begin(const BitMap* bitmap, uint32_t width, uint32_t height) = 0;
  // Called by the decoder before it frees or changes a bitmap it began with (a failure):
  // closes the rows short and returns once nothing reads the bitmap any more.
  virtual void end() = 0;
  RowProgress& rows() { return rows_; }
  // The source's camera data, set before the decoder begins, so that a writer that starts
  // on the first rows can put it first in its file.
  Metadata metadata;
  // Called once metadata is set, before the decode: the work on it may start.
  virtual void metadata_found() {}
  // Set before begin by a decoder whose threads fill the bitmap in many places at once: they
  // take its page faults between them, so the taker leaves its pages alone.
  bool filled_in_parallel = false;

 private:
  RowProgress rows_;
};
