// Work the window hands to a thread of its own (a load, a conversion, a batch) so that the
// window keeps repainting and answering the keyboard while it runs. The work's requesters
// still appear on the window's thread, one at a time and in the order the work asks them,
// so a conversion's question before replacing and its closing requester come as they always
// have.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ui/requesters.h"

struct LoopState;

struct WorkView {
  // Shown in the progress bar, with Cancel, once the work has run longer than a moment (and
  // is not waiting for an answer); the bar then moves without a count. Empty: no bar.
  std::string busy_text;
  // Called on the window's thread at every wake-up while the work runs (a batch's count).
  std::function<void()> on_wake;
};

struct WorkEnd {
  bool stopped = false;  // Cancel, Escape, Ctrl-C, the close gadget or Quit came meanwhile
};

// Runs work on a thread of its own and returns once it is over. Meanwhile the window is
// served: Cancel (and Ctrl-C, the close gadget, Quit) requests the stop
// (picture/stop_request.h), which the work's decoders, scaler and writers honour; the close
// gadget, Quit and Ctrl-C also end the loop afterwards; About is shown; everything else waits
// and is taken, in order, after the work (take_deferred_input). The requesters the work
// shows through the services it is given open on the window's thread; once the user has
// closed the window or quit they are answered with none. The stop request is cleared at the
// end. loop may be null (no menu, no quit flag).
WorkEnd run_window_work(LoopState* loop, const std::function<void(RequesterServices*)>& work,
                        const WorkView& view);

// The next event that came while work ran and was kept for afterwards; WMHI_LASTMSG when
// none is left.
uint32_t take_deferred_input();
