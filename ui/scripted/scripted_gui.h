// A scripted implementation of the GUI services for tests: it records every call in order
// as a readable line and answers from queues that the test fills beforehand. Gadget values
// are kept per slot, so what the program sets it can read back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/gui.h"

const char* slot_name(int slot);         // "OBJ_CONVERT", or the number
const char* attr_name(GadgetAttr attr);  // "GA_Disabled"

class ScriptedGui : public GuiServices {
 public:
  // One wake-up of Wait: the signals it returns and the events HandleInput then gives,
  // followed by 0.
  struct Wakeup {
    uint32_t signals = kWindowSignal;
    std::vector<uint32_t> events;
  };
  static constexpr uint32_t kWindowSignal = 0x100;

  // Every call, in order, e.g. "SetGadgetAttrs(OBJ_CONVERT, GA_Disabled, 0)",
  // "RefreshGList(OBJ_CONVERT)", "OpenRequester(3, \"No save path\", \"_Ok\")".
  std::vector<std::string> calls;
  // Every requester shown, in order.
  std::vector<Requester> requesters;
  // Preview images given, as (width, height); a null bitmap is recorded as (0, 0).
  std::vector<std::pair<int32_t, int32_t>> preview_images;
  const BitMap* preview_bitmap = nullptr;

  // Answers for OpenRequester, one per requester; none left answers 0 (the rightmost
  // button). A queued nullopt plays a requester that could not be made.
  std::deque<std::optional<int>> answers;
  // File choices for RequestFile: a path is put into the slot's field and answers true;
  // nullopt (or none left) is a cancelled requester.
  std::deque<std::optional<std::string>> file_choices;
  // Wake-ups for Wait; none left returns SIGBREAKF_CTRL_C, so a loop always ends.
  std::deque<Wakeup> wakeups;
  bool open_window_result = true;
  bool iconify_result = true;
  bool busy = false;
  bool window_open = false;

  // Gadget state, set by the program or by the test (playing the user).
  std::map<int, std::map<GadgetAttr, int32_t>> values;
  std::map<int, std::string> full_files;
  // Several files a request gives at once (multi-selection), by slot, taken by one request.
  std::map<int, std::vector<std::string>> multi_choices;
  std::map<int, std::vector<std::string>> chosen_files;
  // The last SetProgress.
  int32_t progress_done = 0;
  int32_t progress_total = 0;
  std::string progress_text;

  // Test helpers.
  void set_value(int slot, GadgetAttr attr, int32_t value) { values[slot][attr] = value; }
  int32_t value(int slot, GadgetAttr attr) const;
  void queue_events(std::vector<uint32_t> events, uint32_t signals = kWindowSignal) {
    wakeups.push_back(Wakeup{signals, std::move(events)});
  }
  // The recorded calls that start with prefix, in order.
  std::vector<std::string> calls_starting_with(const std::string& prefix) const;
  void clear_record() {
    calls.clear();
    requesters.clear();
    preview_images.clear();
  }

  void SetGadgetAttrs(int slot, GadgetAttr attr, int32_t value) override;
  int32_t GetAttr(GadgetAttr attr, int slot) override;
  std::string GetFullFile(int slot) override;
  void SetPreviewImage(const BitMap* bitmap, int32_t width, int32_t height) override;
  void RefreshGList(int slot) override;
  void SetWindowPointer(bool busy_pointer) override;
  bool RequestFile(int slot) override;
  std::optional<int> OpenRequester(const Requester& requester) override;
  bool OpenWindow() override;
  bool Iconify() override;
  uint32_t WindowSignals() override;
  uint32_t Wait(uint32_t signals) override;
  uint32_t HandleInput() override;
  void SetFullFile(int slot, const std::string& text) override;
  std::vector<std::string> GetFullFiles(int slot) override;
  void SetFileFilter(int slot, const std::string& name, const std::string& suffix,
                     bool folders) override;
  void SetProgress(int32_t done, int32_t total, const std::string& text) override;
  // Not recorded: it comes from other threads. A Wait that asks for such a signal blocks
  // until one arrives (work the window waits for); the queued wake-ups are the user's next
  // moves, which come after that work.
  void Signal(uint32_t signals) override;

 private:
  std::deque<uint32_t> pending_;
  std::mutex signal_mutex_;
  std::condition_variable signal_arrived_;
  uint32_t signals_ = 0;
};

// Installs a ScriptedGui as `gui` and as the requesters for the scope and puts the previous
// ones back.
class ScopedScriptedGui {
 public:
  ScopedScriptedGui() : previous_(gui), previous_requesters_(requester_services) {
    set_gui(&scripted_);
  }
  ~ScopedScriptedGui() {
    gui = previous_;
    requester_services = previous_requesters_;
  }
  ScopedScriptedGui(const ScopedScriptedGui&) = delete;
  ScopedScriptedGui& operator=(const ScopedScriptedGui&) = delete;
  ScriptedGui* operator->() { return &scripted_; }
  ScriptedGui& operator*() { return scripted_; }

 private:
  ScriptedGui scripted_;
  GuiServices* previous_;
  RequesterServices* previous_requesters_;
};
