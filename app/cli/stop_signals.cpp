#include "app/cli/stop_signals.h"

#include <signal.h>

#include <atomic>

#include "convert/temporaries.h"
#include "base/stop_request.h"

namespace {

std::atomic<int> signals_seen{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// No SA_RESETHAND: the second signal must still come here to remove the temporaries.
extern "C" void on_stop_signal(int signal_number) {
  if (signals_seen.fetch_add(1, std::memory_order_relaxed) == 0) {
    request_stop(signal_number);
    return;
  }
  remove_temporaries_now();
  ::signal(signal_number, SIG_DFL);
  // Delivered once the handler returns: the program ends by the signal, as it would have.
  ::raise(signal_number);
}

}  // namespace

void catch_stop_signals() {
  // No SA_RESTART, so that a read waiting on a pipe gives up too.
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}
