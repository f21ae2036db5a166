#include "picture/row_progress.h"

void RowProgress::publish(uint32_t rows) noexcept {
  uint32_t seen = ready_.load(std::memory_order_relaxed);
  while (seen < rows &&
         !ready_.compare_exchange_weak(seen, rows, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
  }
  // seq_cst on both sides: a reader that set wanted_ and then saw too few rows is seen here.
  if (rows >= wanted_.load(std::memory_order_seq_cst)) {
    const std::lock_guard<std::mutex> hold(lock_);
    wanted_.store(kNoOne, std::memory_order_seq_cst);
    changed_.notify_all();
  }
}

void RowProgress::close(bool ok) noexcept {
  const std::lock_guard<std::mutex> hold(lock_);
  if (closed_.load(std::memory_order_relaxed)) return;
  ok_ = ok;
  closed_.store(true, std::memory_order_release);
  wanted_.store(kNoOne, std::memory_order_seq_cst);
  changed_.notify_all();
}

bool RowProgress::wait(uint32_t rows) const noexcept {
  if (ready_.load(std::memory_order_acquire) >= rows) return true;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (ready_.load(std::memory_order_seq_cst) >= rows) return true;
    if (closed_.load(std::memory_order_relaxed)) return ready_.load(std::memory_order_acquire) >= rows;
    if (rows < wanted_.load(std::memory_order_relaxed)) wanted_.store(rows, std::memory_order_seq_cst);
    // Checked again after the want is visible: a publish in between either saw it or
    // made the rows visible to this load.
    if (ready_.load(std::memory_order_seq_cst) >= rows) return true;
    changed_.wait(hold);
  }
}

bool RowProgress::wait_closed() const noexcept {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return closed_.load(std::memory_order_relaxed); });
  return ok_;
}
