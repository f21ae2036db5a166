/*
 * Plays the window, its gadgets and its requesters without a screen, so that a test can drive the
 * program and then read what it did. A test fills the queues and gadget maps first; the program's
 * calls take answers from the front of the queues, change the maps and add a line to the record.
 * Wait loads the events of one wake-up, and HandleInput then hands them out one by one. Only the
 * signal bits are shared with other threads, under their own mutex; the record, queues and maps
 * have no lock.
 */
#include "ui/scripted/scripted_gui.h"

#include <chrono>
#include <cstdio>

namespace {

// Newlines, escape characters and quotes are written as two visible characters, so a recorded call
// stays on one line and requester style switches can be compared as text.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\x1b':
        out += "\\e";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string hex(uint32_t value) {
  // Room enough for the longest result: "0x", eight digits and the closing null make 11.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

}  // namespace

// These names go into the recorded lines that tests compare, so changing one changes the expected
// text. A new gadget needs a case here, or it is recorded as "OBJ_?".
const char* slot_name(int slot) {
  switch (slot) {
    case OBJ_TABS:
      return "OBJ_TABS";
    case OBJ_SOURCE:
      return "OBJ_SOURCE";
    case OBJ_DEST:
      return "OBJ_DEST";
    case OBJ_FORMAT:
      return "OBJ_FORMAT";
    case OBJ_PREVIEW:
      return "OBJ_PREVIEW";
    case OBJ_CONVERT:
      return "OBJ_CONVERT";
    case OBJ_QUALITY_SLIDER:
      return "OBJ_QUALITY_SLIDER";
    case OBJ_SMOOTH_SLIDER:
      return "OBJ_SMOOTH_SLIDER";
    case OBJ_QUALITY:
      return "OBJ_QUALITY";
    case OBJ_SMOOTH:
      return "OBJ_SMOOTH";
    case OBJ_WIDTH:
      return "OBJ_WIDTH";
    case OBJ_HEIGHT:
      return "OBJ_HEIGHT";
    case OBJ_WIDTH_PCT:
      return "OBJ_WIDTH_PCT";
    case OBJ_HEIGHT_PCT:
      return "OBJ_HEIGHT_PCT";
    case OBJ_PROGRESS:
      return "OBJ_PROGRESS";
    case OBJ_CANCEL:
      return "OBJ_CANCEL";
    case OBJ_LOSSLESS:
      return "OBJ_LOSSLESS";
    case OBJ_METADATA:
      return "OBJ_METADATA";
    default:
      return "OBJ_?";
  }
}

const char* attr_name(GadgetAttr attr) {
  switch (attr) {
    case GadgetAttr::GA_Disabled:
      return "GA_Disabled";
    case GadgetAttr::INTEGER_Number:
      return "INTEGER_Number";
    case GadgetAttr::SLIDER_Level:
      return "SLIDER_Level";
    case GadgetAttr::CHOOSER_Selected:
      return "CHOOSER_Selected";
    case GadgetAttr::CHECKBOX_Checked:
      return "CHECKBOX_Checked";
  }
  return "?";
}

// Looks without recording and without creating map entries, so a test can check a gadget and leave
// the record as it was. A gadget or attribute never set reads as 0.
int32_t ScriptedGui::value(int slot, GadgetAttr attr) const {
  auto gadget = values.find(slot);
  if (gadget == values.end()) return 0;
  auto found = gadget->second.find(attr);
  return found == gadget->second.end() ? 0 : found->second;
}

std::vector<std::string> ScriptedGui::calls_starting_with(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    if (call.compare(0, prefix.size(), prefix) == 0) out.push_back(call);
  }
  return out;
}

void ScriptedGui::SetGadgetAttrs(int slot, GadgetAttr attr, int32_t new_value) {
  calls.push_back(std::string("SetGadgetAttrs(") + slot_name(slot) + ", " + attr_name(attr) + ", " +
                  std::to_string(new_value) + ")");
  values[slot][attr] = new_value;
}

int32_t ScriptedGui::GetAttr(GadgetAttr attr, int slot) {
  // Read before the line is written, because the line shows the result.
  const int32_t result = value(slot, attr);
  calls.push_back(std::string("GetAttr(") + attr_name(attr) + ", " + slot_name(slot) + ") -> " +
                  std::to_string(result));
  return result;
}

std::string ScriptedGui::GetFullFile(int slot) {
  auto found = full_files.find(slot);
  std::string result = found == full_files.end() ? std::string() : found->second;
  calls.push_back(std::string("GetFullFile(") + slot_name(slot) + ") -> " + quoted(result));
  return result;
}

void ScriptedGui::SetPreviewImage(const BitMap* bitmap, int32_t width, int32_t height) {
  // A null bitmap counts as no picture, whatever size came with it. For a real one only the
  // pointer is kept, so it is good for comparing as long as the caller keeps the bitmap.
  if (bitmap == nullptr) {
    width = 0;
    height = 0;
  }
  calls.push_back("SetPreviewImage(" + std::to_string(width) + "x" + std::to_string(height) + ")");
  preview_images.emplace_back(width, height);
  preview_bitmap = bitmap;
}

void ScriptedGui::RefreshGList(int slot) {
  calls.push_back(std::string("RefreshGList(") + slot_name(slot) + ")");
}

void ScriptedGui::SetWindowPointer(bool busy_pointer) {
  calls.push_back(busy_pointer ? "SetWindowPointer(busy)" : "SetWindowPointer(normal)");
  busy = busy_pointer;
}

// A queued path wins; the slot's multi-selection is used only when the next file choice is nullopt
// or none is left. If neither gives a file, the slot's text stays as it was.
bool ScriptedGui::RequestFile(int slot) {
  std::optional<std::string> choice;
  if (!file_choices.empty()) {
    choice = file_choices.front();
    file_choices.pop_front();
  }
  calls.push_back(std::string("RequestFile(") + slot_name(slot) + ") -> " +
                  (choice ? quoted(*choice) : std::string("cancelled")));
  // An earlier multi-selection ends with every new request, even a cancelled one; GetFullFiles
  // then falls back to the single path.
  chosen_files.erase(slot);
  auto several = multi_choices.find(slot);
  if (!choice && several != multi_choices.end() && !several->second.empty()) {
    // Replaces the "cancelled" line just recorded, so the request still leaves one line.
    calls.back() = std::string("RequestFile(") + slot_name(slot) + ") -> " +
                   std::to_string(several->second.size()) + " files";
    // The list must be moved out before the erase, which ends the life of the entry that several
    // points to.
    chosen_files[slot] = std::move(several->second);
    multi_choices.erase(several);
    full_files[slot] = chosen_files[slot].front();
    return true;
  }
  if (!choice) return false;
  full_files[slot] = *choice;
  return true;
}

std::optional<int> ScriptedGui::OpenRequester(const Requester& requester) {
  std::optional<int> answer = 0;
  if (!answers.empty()) {
    answer = answers.front();
    answers.pop_front();
  }
  calls.push_back("OpenRequester(" + std::to_string(requester.image) + ", " +
                  quoted(requester.body) + ", " + quoted(requester.gadgets) + ") -> " +
                  (answer ? std::to_string(*answer) : std::string("not made")));
  // A requester that could not be made is in the calls but not among those shown.
  if (answer) requesters.push_back(requester);
  return answer;
}

bool ScriptedGui::OpenWindow() {
  calls.push_back(std::string("OpenWindow -> ") + (open_window_result ? "open" : "failed"));
  window_open = open_window_result;
  return open_window_result;
}

bool ScriptedGui::Iconify() {
  calls.push_back(std::string("Iconify -> ") + (iconify_result ? "done" : "failed"));
  if (iconify_result) window_open = false;
  return iconify_result;
}

uint32_t ScriptedGui::WindowSignals() {
  calls.push_back("WindowSignals");
  return kWindowSignal;
}

uint32_t ScriptedGui::Wait(uint32_t signals) {
  // The answer when no wake-up is queued, given even if the caller did not ask for this signal.
  uint32_t received = SIGBREAKF_CTRL_C;
  // The bits other threads send through Signal: for signals 0x300 this leaves 0x200.
  const uint32_t own = signals & ~(kWindowSignal | SIGBREAKF_CTRL_C);
  // The events of the last wake-up that are not taken yet stay for whoever takes input
  // next, as a window's queue keeps them.
  if (own == 0) pending_.clear();
  if (own != 0) {
    std::unique_lock<std::mutex> lock(signal_mutex_);
    // The condition is tested before sleeping, so a signal sent before this Wait is not lost.
    // After 30 seconds without one, the queued wake-ups are used instead.
    signal_arrived_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return (signals_ & own) != 0; });
    if ((signals_ & own) != 0) {
      received = signals_ & own;
      // Only the bits handed out are cleared; others stay for a later Wait.
      signals_ &= ~own;
      calls.push_back("Wait(" + hex(signals) + ") -> " + hex(received));
      return received;
    }
  }
  if (!wakeups.empty()) {
    // Signals the caller did not ask for are masked out, so the result can be 0; the wake-up is
    // used up all the same.
    received = wakeups.front().signals & signals;
    pending_.assign(wakeups.front().events.begin(), wakeups.front().events.end());
    wakeups.pop_front();
  }
  calls.push_back("Wait(" + hex(signals) + ") -> " + hex(received));
  return received;
}

uint32_t ScriptedGui::HandleInput() {
  uint32_t event = WMHI_LASTMSG;
  if (!pending_.empty()) {
    event = pending_.front();
    pending_.pop_front();
  }
  calls.push_back("HandleInput -> " + hex(event));
  return event;
}

void ScriptedGui::SetFullFile(int slot, const std::string& text) {
  calls.push_back(std::string("SetFullFile(") + slot_name(slot) + ", " + quoted(text) + ")");
  full_files[slot] = text;
  // A text set directly replaces a multi-selection, or GetFullFiles would go on returning the old
  // list.
  chosen_files.erase(slot);
}

std::vector<std::string> ScriptedGui::GetFullFiles(int slot) {
  auto found = chosen_files.find(slot);
  if (found != chosen_files.end() && !found->second.empty()) return found->second;
  auto one = full_files.find(slot);
  if (one == full_files.end() || one->second.empty()) return {};
  return {one->second};
}

void ScriptedGui::SetFileFilter(int slot, const std::string& name, const std::string& suffix,
                                bool folders) {
  calls.push_back(std::string("SetFileFilter(") + slot_name(slot) + ", " + quoted(name) + ", " +
                  quoted(suffix) + (folders ? ", folders)" : ")"));
}

void ScriptedGui::SetProgress(int32_t done, int32_t total, const std::string& text) {
  calls.push_back("SetProgress(" + std::to_string(done) + ", " + std::to_string(total) + ", " +
                  quoted(text) + ")");
  progress_done = done;
  progress_total = total;
  progress_text = text;
}

void ScriptedGui::Signal(uint32_t signals) {
  {
    // The bit is set under the lock so that it cannot slip in between a waiter's test and its
    // sleep.
    const std::lock_guard<std::mutex> lock(signal_mutex_);
    signals_ |= signals;
  }
  signal_arrived_.notify_all();
}
