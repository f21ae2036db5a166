/*
 * Counts usable cores and keeps a per-thread budget, where 0 means that count, taken afresh at
 * each call.
 */
#include "base/threads.h"

#include <sched.h>

#include <thread>

namespace {

thread_local unsigned budget = 0;

}  // namespace

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the affinity mask cannot be read; hardware_concurrency() may itself return 0.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void set_picture_thread_budget(unsigned threads) { budget = threads; }

unsigned picture_thread_budget() { return budget != 0 ? budget : available_cores(); }
