#include "app/window/event_loop.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/window/window_batch.h"
#include "convert/dos_file.h"
#include "job/batch.h"
#include "job/dimensions.h"
#include "convert/write_picture.h"
#include "job/batch.h"
#include "job/destinations.h"
#include "job/dimensions.h"
#include "job/save.h"
#include "picture/datatypes.h"
#include "picture/picture.h"
#include "base/printable_name.h"
#include "picture/preview.h"
#include "scale/scale.h"
#include "ui/gui.h"
#include "ui/requesters.h"
#include "ui/strings.h"

namespace {

constexpr int32_t kPreviewWidth = 160;
constexpr int32_t kPreviewHeight = 120;

void set_number(int slot, int32_t value) {
  gui->SetGadgetAttrs(slot, GadgetAttr::INTEGER_Number, value);
  gui->RefreshGList(slot);
}

void set_disabled(int slot, bool disabled) {
  gui->SetGadgetAttrs(slot, GadgetAttr::GA_Disabled, disabled ? 1 : 0);
  gui->RefreshGList(slot);
}

int32_t number_of(int slot) { return gui->GetAttr(GadgetAttr::INTEGER_Number, slot); }

// The pictures of the batch; none while one picture (or none) is the source.
std::vector<std::string> batch_sources;
// The field the size was last typed into, for the batch's pictures.
SizeRule size_rule = SizeRule::Percent;
// The loop whose command runs, for a batch that must see Quit and the close gadget.
LoopState* running_loop = nullptr;

bool is_folder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

PictureFormat chosen_format() {
  return static_cast<PictureFormat>(
      static_cast<uint16_t>(gui->GetAttr(GadgetAttr::CHOOSER_Selected, OBJ_FORMAT)));
}

// The destination requester offers what Convert will make: a folder for a batch, else
// files of the chosen format.
void offer_destination(PictureFormat format) {
  if (!batch_sources.empty()) {
    gui->SetFileFilter(OBJ_DEST, STR_TX_REQ_FOLDER_FILE, "", true);
  } else if (is_picture_format(format)) {
    const char* const names[] = {"IFF", "JPEG", "PNG", "HTML", "WebP", "AVIF", "JPEG XL", "TIFF"};
    static_assert(std::size(names) == static_cast<std::size_t>(PictureFormat::TIFF) + 1);
    gui->SetFileFilter(OBJ_DEST, names[static_cast<int>(format)], format_extension(format),
                       false);
  }
}

void format_chosen();

// A destination named with the extension of one of the four formats chooses that format,
// as on the command line. Gives the format in force afterwards.
int32_t follow_destination_extension(const std::string& path, int32_t format) {
  if (!batch_sources.empty()) return format;
  const std::optional<PictureFormat> named = format_from_extension(path);
  if (!named || static_cast<int32_t>(*named) == format) return format;
  gui->SetGadgetAttrs(OBJ_FORMAT, GadgetAttr::CHOOSER_Selected, static_cast<int32_t>(*named));
  gui->RefreshGList(OBJ_FORMAT);
  format_chosen();
  return static_cast<int32_t>(*named);
}

// The destination requester; gives the format in force afterwards.
int32_t request_destination(int32_t format) {
  offer_destination(static_cast<PictureFormat>(static_cast<uint16_t>(format)));
  if (!gui->RequestFile(OBJ_DEST)) return format;
  return follow_destination_extension(gui->GetFullFile(OBJ_DEST), format);
}

// No source: the window says so. The old path and preview go with the picture.
void show_no_source() {
  batch_sources.clear();
  gui->SetFullFile(OBJ_SOURCE, "");
  pic.preview.reset();
  pic.scaled.reset();
  gui->SetPreviewImage(nullptr, 0, 0);
  gui->RefreshGList(OBJ_PREVIEW);
  set_disabled(OBJ_CONVERT, true);
  for (int slot : {OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT}) set_disabled(slot, true);
}

void pick_source() {
  pic.bitmap.reset();
  if (!gui->RequestFile(OBJ_SOURCE)) {
    show_no_source();
    gui->SetWindowPointer(false);
    return;
  }
  gui->SetWindowPointer(true);
  const std::vector<std::string> files = expand_sources(gui->GetFullFiles(OBJ_SOURCE));
  std::string path = files.empty() ? gui->GetFullFile(OBJ_SOURCE) : files.front();
  if (path.empty()) {  // an emptied field: nothing to load, nothing to report
    show_no_source();
    gui->SetWindowPointer(false);
    return;
  }
  // The first picture that loads shows for a batch; the others fail again when converted,
  // each with its reason.
  for (const std::string& file : files) {
    path = file;
    load(path.c_str());
    if (pic.bitmap || files.size() == 1) break;
  }
  if (!pic.bitmap) {
    const std::string reason = window_reason(load_reason());
    show_no_source();
    gui->SetWindowPointer(false);
    // A silent failure would leave the user before an unchanged window.
    show_requester(REQIMAGE_ERROR, catalog_text(STR_TX_REQ_LOAD_ERR, printable_name(path).c_str(), reason.c_str()).c_str(), "_Ok");
    return;
  }
  batch_sources.clear();
  if (files.size() > 1) {
    batch_sources = files;
    gui->SetFullFile(OBJ_SOURCE, catalog_text(STR_TX_OBJ_PICTURES, static_cast<int>(files.size())));
  }
  size_rule = SizeRule::Percent;
  int32_t box_width = kPreviewWidth;
  int32_t box_height = kPreviewHeight;
  pic.preview.reset();
  pic.scaled.reset();
  pic.preview = create_preview(pic.bitmap.get(), static_cast<int32_t>(pic.width), &box_width,
                               &box_height);
  if (pic.preview) {
    gui->SetPreviewImage(pic.preview.get(), box_width, box_height);
  } else {
    std::puts("preview err");
    std::fflush(stdout);
    gui->SetPreviewImage(nullptr, 0, 0);
  }
  gui->RefreshGList(OBJ_PREVIEW);

  const int number_slots[] = {OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT};
  const int32_t numbers[] = {static_cast<int32_t>(pic.width), static_cast<int32_t>(pic.height),
                             100, 100};
  for (int i = 0; i < 4; ++i) {
    gui->SetGadgetAttrs(number_slots[i], GadgetAttr::INTEGER_Number, numbers[i]);
    gui->SetGadgetAttrs(number_slots[i], GadgetAttr::GA_Disabled, 0);
    gui->RefreshGList(number_slots[i]);
  }
  set_disabled(OBJ_CONVERT, false);
  gui->SetWindowPointer(false);
}

void format_chosen() {
  const int32_t selected = gui->GetAttr(GadgetAttr::CHOOSER_Selected, OBJ_FORMAT);
  if (selected < 0 || selected > static_cast<int32_t>(PictureFormat::TIFF)) return;
  const auto format = static_cast<PictureFormat>(selected);
  for (int slot : {OBJ_QUALITY_SLIDER, OBJ_SMOOTH_SLIDER, OBJ_QUALITY, OBJ_SMOOTH}) {
    const bool smooth = slot == OBJ_SMOOTH_SLIDER || slot == OBJ_SMOOTH;
    set_disabled(slot, smooth ? format != PictureFormat::JPEG : !has_quality(format));
  }
  set_disabled(OBJ_LOSSLESS, !has_lossless_choice(format));
}

void set_job_gadgets_disabled(bool disabled) {
  const int slots[] = {OBJ_CONVERT, OBJ_SOURCE, OBJ_DEST, OBJ_FORMAT};
  for (int slot : slots) gui->SetGadgetAttrs(slot, GadgetAttr::GA_Disabled, disabled ? 1 : 0);
  for (int slot : slots) gui->RefreshGList(slot);
}

void convert_batch();

void convert() {
  if (!batch_sources.empty()) {
    convert_batch();
    return;
  }
  gui->SetWindowPointer(true);
  int32_t format = gui->GetAttr(GadgetAttr::CHOOSER_Selected, OBJ_FORMAT);
  std::string path = gui->GetFullFile(OBJ_DEST);
  if (path.empty()) {
    offer_destination(static_cast<PictureFormat>(static_cast<uint16_t>(format)));
    gui->RequestFile(OBJ_DEST);
    path = gui->GetFullFile(OBJ_DEST);
  }
  format = follow_destination_extension(path, format);
  ConversionSettings settings;
  // A place no writer has goes to the job too, which then writes nothing.
  settings.format = static_cast<PictureFormat>(static_cast<uint16_t>(format));
  settings.encoding.quality = number_of(OBJ_QUALITY);
  settings.encoding.jpeg_smoothing = number_of(OBJ_SMOOTH);
  settings.encoding.lossless = gui->GetAttr(GadgetAttr::CHECKBOX_Checked, OBJ_LOSSLESS) != 0;
  settings.width = number_of(OBJ_WIDTH);
  settings.height = number_of(OBJ_HEIGHT);
  settings.scale = status_scale;
  set_job_gadgets_disabled(true);
  save(settings, path.c_str());
  set_job_gadgets_disabled(false);
  gui->SetWindowPointer(false);
}

void dimension_typed(uint16_t id) {
  if (!pic.bitmap) return;
  size_rule = id == OBJ_WIDTH ? SizeRule::Width
              : id == OBJ_HEIGHT ? SizeRule::Height
                                 : SizeRule::Percent;
  const uint32_t W = pic.width;
  const uint32_t H = pic.height;
  switch (id) {
    case OBJ_WIDTH: {
      const Dimensions d = width_typed(W, H, number_of(OBJ_WIDTH));
      set_number(OBJ_HEIGHT, d.height);
      set_number(OBJ_WIDTH_PCT, d.width_pct);
      set_number(OBJ_HEIGHT_PCT, d.height_pct);
      break;
    }
    case OBJ_HEIGHT: {
      const Dimensions d = height_typed(W, H, number_of(OBJ_HEIGHT));
      set_number(OBJ_WIDTH, d.width);
      set_number(OBJ_WIDTH_PCT, d.width_pct);
      set_number(OBJ_HEIGHT_PCT, d.height_pct);
      break;
    }
    case OBJ_WIDTH_PCT:
    case OBJ_HEIGHT_PCT: {
      const Dimensions d = percent_typed(W, H, number_of(id));
      set_number(id == OBJ_WIDTH_PCT ? OBJ_HEIGHT_PCT : OBJ_WIDTH_PCT, d.width_pct);
      set_number(OBJ_WIDTH, d.width);
      set_number(OBJ_HEIGHT, d.height);
      break;
    }
    default: break;
  }
}

void about() { show_requester(REQIMAGE_DEFAULT, about_text().c_str(), "Ok"); }

// What the batch's thread and the loop share while a batch runs.
struct BatchRun {
  std::mutex mutex;
  int32_t current = 0;  // pictures started
  std::string current_name;
  std::vector<BatchResult> results;
  bool done = false;
  std::atomic<bool> cancel{false};
};

std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The pictures one after another through the engine, off the GUI thread; each start and
// the end wake the loop. Cancel takes effect between two pictures.
void run_window_batch(const WindowBatch& batch, BatchRun& run) {
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    if (run.cancel.load()) break;
    {
      const std::lock_guard<std::mutex> lock(run.mutex);
      ++run.current;
      run.current_name = file_name(batch.items[i].source);
    }
    gui->Signal(SIGF_BATCH);
    BatchResult result = convert_batch_picture(batch, i);
    const std::lock_guard<std::mutex> lock(run.mutex);
    run.results.push_back(std::move(result));
  }
  {
    const std::lock_guard<std::mutex> lock(run.mutex);
    run.done = true;
  }
  gui->Signal(SIGF_BATCH);
}

// While the batch runs the loop answers Cancel, the close gadget, Quit, About and the
// scale quality (for the next conversion); the other gadgets are disabled.
void handle_batch_input(BatchRun& run) {
  LoopState* state = running_loop;
  for (uint32_t event = gui->HandleInput(); event != WMHI_LASTMSG; event = gui->HandleInput()) {
    switch (event & WMHI_CLASSMASK) {
      case WMHI_CLOSEWINDOW:
        if (state != nullptr) state->quit = true;
        run.cancel = true;
        break;
      case WMHI_GADGETUP:
        if ((event & WMHI_GADGETMASK) == OBJ_CANCEL) {
          run.cancel = true;
          set_disabled(OBJ_CANCEL, true);
        }
        break;
      case WMHI_MENUPICK:
        if (state == nullptr) break;
        menu_pick(*state, static_cast<uint16_t>(event & WMHI_MENUMASK));
        if (state->quit) run.cancel = true;
        break;
      case WMHI_ICONIFY:
        if (gui->Iconify() && state != nullptr) state->window_open = false;
        break;
      case WMHI_UNICONIFY:
        if (state != nullptr) state->window_open = gui->OpenWindow();
        break;
      default: break;
    }
  }
}

// The one question for the batch's existing files; false to stop before anything.
bool ask_about_existing(WindowBatch& batch) {
  int existing = 0;
  for (const BatchItem& item : batch.items) {
    if (!item.clash && check_file(item.destination.c_str()) == 0) ++existing;
  }
  if (existing == 0) return true;
  const std::string question = catalog_text(STR_TX_REQ_BATCH_OVER, existing);
  const std::optional<int> answer =
      show_requester(REQIMAGE_QUESTION, question.c_str(), STR_TX_REQ_BATCH_YN);
  batch.replace_existing = answer == 1;  // "Replace all"
  return answer == 1 || answer == 2;     // "Skip existing"; "Cancel" or none: stop
}

void convert_batch() {
  std::string folder = gui->GetFullFile(OBJ_DEST);
  if (folder.empty()) {
    request_destination(static_cast<int32_t>(chosen_format()));
    folder = gui->GetFullFile(OBJ_DEST);
  }
  if (folder.empty()) {
    show_requester(REQIMAGE_ERROR, STR_TX_REQ_PATH, "_Ok");
    return;
  }
  if (!is_folder(folder)) {
    const std::string text = check_file(folder.c_str()) == 0
                                 ? catalog_text(STR_TX_REQ_DEST_FOLDER, folder.c_str())
                                 : catalog_text(STR_TX_WHY_NO_FOLDER, folder.c_str());
    show_requester(REQIMAGE_ERROR, text.c_str(), "_Ok");
    return;
  }
  ConversionSettings settings;
  settings.format = chosen_format();
  if (!is_picture_format(settings.format)) return;
  const int size_slot = size_rule == SizeRule::Width    ? OBJ_WIDTH
                        : size_rule == SizeRule::Height ? OBJ_HEIGHT
                                                        : OBJ_WIDTH_PCT;
  settings.encoding.quality = number_of(OBJ_QUALITY);
  settings.encoding.jpeg_smoothing = number_of(OBJ_SMOOTH);
  settings.encoding.lossless = gui->GetAttr(GadgetAttr::CHECKBOX_Checked, OBJ_LOSSLESS) != 0;
  settings.scale = status_scale;
  WindowBatch batch =
      plan_window_batch(batch_sources, folder, settings, size_rule, number_of(size_slot));
  if (!ask_about_existing(batch)) return;

  const int total = static_cast<int>(batch.items.size());
  set_job_gadgets_disabled(true);
  const int size_slots[] = {OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT};
  for (int slot : size_slots) set_disabled(slot, true);
  gui->SetProgress(0, total, catalog_text(STR_TX_OBJ_PROGRESS, 0, total, ""));
  set_disabled(OBJ_CANCEL, false);

  BatchRun run;
  // Links others may have put in the folder are not followed out of it.
  SetConfinedFolder(folder.c_str());
  std::thread worker(run_window_batch, std::cref(batch), std::ref(run));
  const uint32_t window_signals = running_loop != nullptr ? running_loop->signal_mask : 0;
  for (;;) {
    const uint32_t signals = gui->Wait(window_signals | SIGF_BATCH | SIGBREAKF_CTRL_C);
    if ((signals & SIGBREAKF_CTRL_C) != 0) {
      if (running_loop != nullptr) running_loop->quit = true;
      run.cancel = true;
    }
    handle_batch_input(run);
    bool done = false;
    int32_t current = 0;
    std::string name;
    {
      const std::lock_guard<std::mutex> lock(run.mutex);
      done = run.done;
      current = run.current;
      name = run.current_name;
    }
    if (done) break;
    gui->SetProgress(current - 1, total,
                     catalog_text(STR_TX_OBJ_PROGRESS, current, total, printable_name(name).c_str()));
  }
  worker.join();
  SetConfinedFolder(nullptr);

  gui->SetProgress(0, 0, "");
  set_disabled(OBJ_CANCEL, true);
  for (int slot : size_slots) set_disabled(slot, false);
  set_job_gadgets_disabled(false);
  // Closed or quit meanwhile: the user has gone, and the window with them.
  if (running_loop != nullptr && running_loop->quit) return;

  int written = 0;
  std::string failures;
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    const std::string name = file_name(batch.items[i].source);
    if (i >= run.results.size()) {
      failures += "\n" + name + ": " + STR_TX_REQ_BATCH_STOP;
    } else if (run.results[i].outcome == BatchOutcome::Written) {
      ++written;
    } else {
      failures += "\n" + name + ": " + batch_failure_text(batch, i, run.results[i]);
    }
  }
  std::string summary = catalog_text(STR_TX_REQ_BATCH_DONE, written, total);
  if (!failures.empty()) summary += std::string("\n\n") + STR_TX_REQ_BATCH_FAIL + failures;
  show_requester(failures.empty() ? REQIMAGE_INFO : REQIMAGE_ERROR, summary.c_str(), "_Ok");
}

}  // namespace

void set_scale_quality(ScaleQuality quality) {
  if (pic.scaled && status_scale != quality) pic.scaled.reset();
  status_scale = quality;
}

void gadget_command(uint16_t id) {
  switch (id) {
    case OBJ_SOURCE: pick_source(); break;
    case OBJ_DEST: request_destination(static_cast<int32_t>(chosen_format())); break;
    case GADGET_TYPED | OBJ_DEST:
      follow_destination_extension(gui->GetFullFile(OBJ_DEST),
                                   static_cast<int32_t>(chosen_format()));
      break;
    case OBJ_FORMAT: format_chosen(); break;
    case OBJ_CONVERT: convert(); break;
    case OBJ_WIDTH:
    case OBJ_HEIGHT:
    case OBJ_WIDTH_PCT:
    case OBJ_HEIGHT_PCT: dimension_typed(id); break;
    default: break;
  }
}

void menu_pick(LoopState& state, uint16_t menu_number) {
  if (state.strip == nullptr) return;
  const std::optional<MenuCommand> command = menu_command(*state.strip, menu_number);
  if (!command) return;
  switch (*command) {
    case MENU_ABOUT: about(); break;
    case MENU_QUIT: state.quit = true; break;
    case MENU_SCALE_POOR: set_scale_quality(ScaleQuality::Poor); break;
    case MENU_SCALE_PHOTOS: set_scale_quality(ScaleQuality::Photos); break;
    case MENU_SCALE_FIGURES: set_scale_quality(ScaleQuality::Figures); break;
  }
}

void handle_input(LoopState& state) {
  running_loop = &state;
  for (uint32_t event = gui->HandleInput(); event != WMHI_LASTMSG; event = gui->HandleInput()) {
    switch (event & WMHI_CLASSMASK) {
      case WMHI_CLOSEWINDOW: state.quit = true; break;
      case WMHI_GADGETUP: gadget_command(static_cast<uint16_t>(event & WMHI_GADGETMASK)); break;
      case WMHI_MENUPICK: menu_pick(state, static_cast<uint16_t>(event & WMHI_MENUMASK)); break;
      case WMHI_ICONIFY:
        if (gui->Iconify()) state.window_open = false;
        break;
      case WMHI_UNICONIFY: state.window_open = gui->OpenWindow(); break;
      default: break;
    }
  }
  running_loop = nullptr;
}

void event_loop(LoopState& state) {
  state.quit = false;
  while (!state.quit) {
    const uint32_t signals = gui->Wait(state.signal_mask | SIGBREAKF_CTRL_C);
    if (signals & SIGBREAKF_CTRL_C) state.quit = true;
    handle_input(state);
  }
}
