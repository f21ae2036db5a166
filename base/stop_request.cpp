/*
 * One lock-free atomic carries a stop request from a signal handler to the code that polls it.
 */
#include "base/stop_request.h"

#include <atomic>

namespace {

std::atomic<int> stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free store");

}  // namespace

void request_stop(int signal_number) noexcept {
  int none = 0;
  // Swaps only from 0, so the first number stays; a number below 1 is stored as 1.
  stop.compare_exchange_strong(none, signal_number > 0 ? signal_number : 1,
                               std::memory_order_relaxed);
}

bool stop_requested() noexcept { return stop.load(std::memory_order_relaxed) != 0; }

int stop_signal() noexcept { return stop.load(std::memory_order_relaxed); }

void clear_stop_request() noexcept { stop.store(0, std::memory_order_relaxed); }
