#include "convert/temporaries.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

enum : int { kFree, kBusy, kHeld };

// Two temporaries at most for each conversion running at once (the file and, for a rewrite
// in place, the copy of the old contents). The states and the names apart, all zero from
// the start: no initialiser touches the megabyte of names before a temporary needs one.
constexpr int kSlots = 256;
constinit std::atomic<int> states[kSlots] = {};
char names[kSlots][PATH_MAX];

static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

}  // namespace

int remember_temporary(const char* name) {
  const std::size_t length = std::strlen(name);
  if (length >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!states[i].compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    std::memcpy(names[i], name, length + 1);
    states[i].store(kHeld, std::memory_order_release);
    return i;
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  states[slot].store(kFree, std::memory_order_release);
}

void remove_temporaries_now() {
  for (int i = 0; i < kSlots; ++i) {
    if (states[i].load(std::memory_order_acquire) == kHeld) ::unlink(names[i]);
  }
}
