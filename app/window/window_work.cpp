#include "app/window/window_work.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "app/window/event_loop.h"
#include "base/stop_request.h"
#include "ui/gui.h"
#include "ui/menu.h"
#include "ui/requesters.h"

namespace {

// How long work runs before the window shows its progress: shorter work would only flash
// the bar.
constexpr auto kMoment = std::chrono::milliseconds(200);
// How often the window wakes while work runs, to see whether the moment has passed.
constexpr auto kTick = std::chrono::milliseconds(50);

std::deque<uint32_t> deferred;

// The work's requesters, carried over to the window's thread: the work waits for each
// answer as it would for a dialog of its own.
class LoopRequesters final : public RequesterServices {
 public:
  std::optional<int> OpenRequester(const Requester& requester) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (gone_) return std::nullopt;
    asked_ = requester;
    answered_ = false;
    gui->Signal(SIGF_BATCH);
    answer_given_.wait(lock, [this] { return answered_; });
    return answer_;
  }

  bool waiting() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return asked_.has_value();
  }

  // On the window's thread: the pending requester, if any, through services; none once the
  // user has gone.
  void serve(RequesterServices* services, bool gone) {
    std::optional<Requester> asked;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (gone) gone_ = true;
      asked = asked_;
    }
    if (!asked) return;
    std::optional<int> answer;
    if (!gone && services != nullptr) answer = services->OpenRequester(*asked);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      asked_.reset();
      answer_ = answer;
      answered_ = true;
    }
    answer_given_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable answer_given_;
  std::optional<Requester> asked_;
  std::optional<int> answer_;
  bool answered_ = false;
  bool gone_ = false;
};

// What the work's thread and the ticker share with the window's thread.
struct Running {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

void set_cancel_disabled(bool disabled) {
  gui->SetGadgetAttrs(OBJ_CANCEL, GadgetAttr::GA_Disabled, disabled ? 1 : 0);
  gui->RefreshGList(OBJ_CANCEL);
}

// The input that came while the work ran; gives whether the user asked for a stop.
bool handle_work_input(LoopState* loop) {
  bool stop = false;
  for (uint32_t event = gui->HandleInput(); event != WMHI_LASTMSG; event = gui->HandleInput()) {
    switch (event & WMHI_CLASSMASK) {
      case WMHI_CLOSEWINDOW:
        if (loop != nullptr) loop->quit = true;
        stop = true;
        break;
      case WMHI_GADGETUP:
        if ((event & WMHI_GADGETMASK) == OBJ_CANCEL) {
          stop = true;
        } else {
          deferred.push_back(event);
        }
        break;
      case WMHI_MENUPICK: {
        const std::optional<MenuCommand> command =
            loop != nullptr && loop->strip != nullptr
                ? menu_command(*loop->strip, static_cast<uint16_t>(event & WMHI_MENUMASK))
                : std::nullopt;
        if (command == MENU_ABOUT) {
          show_requester(REQIMAGE_DEFAULT, about_text().c_str(), "Ok");
        } else if (command == MENU_QUIT) {
          loop->quit = true;
          stop = true;
        } else {
          deferred.push_back(event);  // a scale quality: for the next conversion
        }
        break;
      }
      case WMHI_ICONIFY:
        if (gui->Iconify() && loop != nullptr) loop->window_open = false;
        break;
      case WMHI_UNICONIFY:
        if (loop != nullptr) {
          loop->window_open = gui->OpenWindow();
        } else {
          gui->OpenWindow();
        }
        break;
      default: deferred.push_back(event); break;
    }
  }
  return stop;
}

}  // namespace

uint32_t take_deferred_input() {
  if (deferred.empty()) return WMHI_LASTMSG;
  const uint32_t event = deferred.front();
  deferred.pop_front();
  return event;
}

WorkEnd run_window_work(LoopState* loop, const std::function<void(RequesterServices*)>& work,
                        const WorkView& view) {
  WorkEnd end;
  LoopRequesters requesters;
  RequesterServices* const window_requesters = requester_services;
  Running running;
  set_cancel_disabled(false);

  std::thread worker([&] {
    work(&requesters);
    {
      const std::lock_guard<std::mutex> lock(running.mutex);
      running.done = true;
    }
    running.changed.notify_all();
    gui->Signal(SIGF_BATCH);
  });
  // Wakes the window now and then, so that it sees the moment pass.
  std::thread ticker([&] {
    std::unique_lock<std::mutex> lock(running.mutex);
    while (!running.changed.wait_for(lock, kTick, [&] { return running.done; })) {
      gui->Signal(SIGF_BATCH);
    }
  });

  using Clock = std::chrono::steady_clock;
  Clock::time_point since = Clock::now();
  bool bar_shown = false;
  const uint32_t window_signals = loop != nullptr ? loop->signal_mask : 0;
  for (;;) {
    const uint32_t signals = gui->Wait(window_signals | SIGF_BATCH | SIGBREAKF_CTRL_C);
    bool stop = (signals & SIGBREAKF_CTRL_C) != 0;
    if (stop && loop != nullptr) loop->quit = true;
    stop = handle_work_input(loop) || stop;
    if (stop && !end.stopped) {
      end.stopped = true;
      request_stop(SIGINT);
      set_cancel_disabled(true);
    }
    if (requesters.waiting()) {
      requesters.serve(window_requesters, loop != nullptr && loop->quit);
      since = Clock::now();  // the time it waited for the user is not the work's
    }
    if (!bar_shown && !view.busy_text.empty() && !end.stopped && Clock::now() - since >= kMoment) {
      bar_shown = true;
      gui->SetProgress(0, -1, view.busy_text);
    }
    if (view.on_wake) view.on_wake();
    {
      const std::lock_guard<std::mutex> lock(running.mutex);
      if (running.done) break;
    }
  }
  worker.join();
  ticker.join();
  if (bar_shown) gui->SetProgress(0, 0, "");
  set_cancel_disabled(true);
  if (end.stopped) clear_stop_request();
  return end;
}
