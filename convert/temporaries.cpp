#include "convert/temporaries.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

enum : int { kFree, kBusy, kHeld };

struct Slot {
  std::atomic<int> state{kFree};
  char name[PATH_MAX];
};

// Two temporaries at most for each conversion running at once (the file and, for a rewrite
// in place, the copy of the old contents).
constexpr int kSlots = 256;
Slot slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

}  // namespace

int remember_temporary(const char* name) {
  const std::size_t length = std::strlen(name);
  if (length >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    std::memcpy(slots[i].name, name, length + 1);
    slots[i].state.store(kHeld, std::memory_order_release);
    return i;
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  slots[slot].state.store(kFree, std::memory_order_release);
}

void remove_temporaries_now() {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == kHeld) ::unlink(slot.name);
  }
}
