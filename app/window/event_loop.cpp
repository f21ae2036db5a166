/*
 * Turns window input into work on the current picture or batch. The event loop sleeps until
 * signalled, then drains the input and hands each event to a gadget or menu command. Choosing a
 * source fills pic and, for several files, batch_sources; Convert later branches on whether that
 * list is empty. Loading and saving go through run_window_work, with running_loop telling it which
 * loop's quit flag applies. Settings are read from the gadgets when Convert is chosen, except the
 * scaling quality, which the menu keeps in status_scale.
 */
#include "app/window/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/window/window_batch.h"
#include "app/window/window_load.h"
#include "app/window/window_work.h"
#include "base/printable_name.h"
#include "convert/dos_file.h"
#include "convert/write_picture.h"
#include "job/batch.h"
#include "job/destinations.h"
#include "job/dimensions.h"
#include "job/save.h"
#include "job/settings.h"
#include "picture/datatypes.h"
#include "picture/picture.h"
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

std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The error_code form does not throw, so a path that cannot be examined simply counts as no
// folder.
bool is_folder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The cast through uint16_t turns a selection of -1 into 65535, so the result has to pass
// is_picture_format before it serves as an index or a writer's format.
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
    // Indexed by the PictureFormat value, so the order must match the enum. The assertion catches
    // a changed count, with TIFF as the last value, but not two swapped names.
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
  // A batch's destination is a folder, so a dot in its name says nothing about the format.
  if (!batch_sources.empty()) return format;
  const std::optional<PictureFormat> named = format_from_extension(path);
  if (!named || static_cast<int32_t>(*named) == format) return format;
  gui->SetGadgetAttrs(OBJ_FORMAT, GadgetAttr::CHOOSER_Selected, static_cast<int32_t>(*named));
  gui->RefreshGList(OBJ_FORMAT);
  // Called directly so that the quality, lossless and metadata gadgets suit the new format before
  // the caller goes on.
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
  // pic.bitmap is not touched here: pick_source has already freed it at each point where it calls
  // this.
  batch_sources.clear();
  gui->SetFullFile(OBJ_SOURCE, "");
  pic.preview.reset();
  pic.scaled.reset();
  gui->SetPreviewImage(nullptr, 0, 0);
  gui->RefreshGList(OBJ_PREVIEW);
  set_disabled(OBJ_CONVERT, true);
  for (int slot : {OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT}) set_disabled(slot, true);
}

// The source field names what was loaded: the file, or the count of a batch's pictures.
void show_source_name(const WindowLoad& loaded) {
  // With a single picture the field keeps the path it already holds. Three pictures and no other
  // files show the count 3 alone; one other file selects the singular text, and two pass both
  // numbers, 3 and 2.
  if (loaded.files.size() <= 1) return;
  const int count = static_cast<int>(loaded.files.size());
  const int others = static_cast<int>(loaded.passed_over);
  gui->SetFullFile(OBJ_SOURCE,
                   others == 0   ? catalog_text(STR_TX_OBJ_PICTURES, count)
                   : others == 1 ? catalog_text(STR_TX_OBJ_PICTURES_OTHER1, count)
                                 : catalog_text(STR_TX_OBJ_PICTURES_OTHERS, count, others));
}

// Asks for a source, loads it as window work and then shows it. pic is filled only after a
// successful load, so the failure paths need nothing more than show_no_source.
void pick_source() {
  // A batch stays loaded until another source is chosen: its pictures are still on disk.
  const bool batch_loaded = !batch_sources.empty();
  // A single picture is freed before the requester opens, so cancelling the requester leaves the
  // window without a source. With a batch loaded, cancelling changes nothing.
  if (!batch_loaded) pic.bitmap.reset();
  if (!gui->RequestFile(OBJ_SOURCE)) {
    if (batch_loaded) return;
    show_no_source();
    gui->SetWindowPointer(false);
    return;
  }
  pic.bitmap.reset();
  gui->SetWindowPointer(true);
  const std::vector<std::string> chosen = gui->GetFullFiles(OBJ_SOURCE);
  if (chosen.empty() || chosen.front().empty()) {  // an emptied field: nothing to report
    show_no_source();
    gui->SetWindowPointer(false);
    return;
  }
  screen = LockPubScreen(nullptr);
  WindowLoad loaded;
  if (screen == nullptr) {
    // Takes the same route as a failed load: without a bitmap in loaded, the code below reports
    // the reason.
    loaded.path = chosen.front();
    loaded.reason = "no screen";
  } else {
    WorkView view;
    view.busy_text = catalog_text(STR_TX_OBJ_LOADING, file_name(chosen.front()).c_str());
    const WorkEnd end = run_window_work(
        running_loop,
        [&](RequesterServices*) {
          loaded = load_window_source(chosen, kPreviewWidth, kPreviewHeight);
        },
        view);
    // Both conditions are needed: a stop that arrives once the picture is already loaded does not
    // throw the picture away.
    if (end.stopped && !loaded.picture.bitmap) {  // cancelled: as if none had been chosen
      show_no_source();
      gui->SetWindowPointer(false);
      return;
    }
  }
  if (!loaded.picture.bitmap) {
    const std::string reason = capitalised(window_reason(loaded.reason));
    const std::string path = loaded.path;
    // The window is put into its empty state first, so it already looks right while the requester
    // waits for an answer.
    show_no_source();
    gui->SetWindowPointer(false);
    // A silent failure would leave the user before an unchanged window.
    show_requester(REQIMAGE_ERROR,
                   catalog_text(STR_TX_REQ_LOAD_ERR, printable_name(path).c_str(), reason.c_str()).c_str(),
                   "_Ok");
    return;
  }
  // The list stays empty for one picture, which is how convert and the destination requester tell
  // a single source from a batch.
  batch_sources.clear();
  if (loaded.files.size() > 1) batch_sources = loaded.files;
  show_source_name(loaded);
  // Matches the 100 percent written into the fields below; a rule left from the previous source
  // would otherwise size the new batch by a field nobody typed into.
  size_rule = SizeRule::Percent;
  pic.bitmap = std::move(loaded.picture.bitmap);
  pic.width = loaded.picture.width;
  pic.height = loaded.picture.height;
  pic.cregs = std::move(loaded.picture.cregs);
  pic.metadata = std::move(loaded.picture.metadata);
  // The preview and the scaled copy belong to the previous picture and must not survive next to
  // the new bitmap.
  pic.preview.reset();
  pic.scaled.reset();
  pic.preview = std::move(loaded.preview);
  // A missing preview is not a failed load: the picture stays usable and Convert is still enabled
  // below.
  if (pic.preview) {
    gui->SetPreviewImage(pic.preview.get(), loaded.preview_width, loaded.preview_height);
  } else {
    std::puts("preview err");
    std::fflush(stdout);
    gui->SetPreviewImage(nullptr, 0, 0);
  }
  gui->RefreshGList(OBJ_PREVIEW);

  // The two arrays are paired by index. A picture of 640 by 480 puts 640, 480, 100 and 100 into
  // the four fields.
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

// The Camera data chooser's place, in MetadataChoice's order.
MetadataChoice chosen_metadata() {
  const int32_t selected = gui->GetAttr(GadgetAttr::CHOOSER_Selected, OBJ_METADATA);
  // Place 0 and any unexpected value fall to NoLocation, so Keep and Strip apply only when
  // explicitly selected.
  return selected == 1   ? MetadataChoice::Keep
         : selected == 2 ? MetadataChoice::Strip
                         : MetadataChoice::NoLocation;
}

// Enables just the gadgets that mean something for the selected format. Smoothing is tied to JPEG
// alone, while quality, lossless and metadata each ask a format predicate. A selection outside the
// enum leaves the gadgets as they were.
void format_chosen() {
  const int32_t selected = gui->GetAttr(GadgetAttr::CHOOSER_Selected, OBJ_FORMAT);
  if (selected < 0 || selected > static_cast<int32_t>(PictureFormat::TIFF)) return;
  const auto format = static_cast<PictureFormat>(selected);
  for (int slot : {OBJ_QUALITY_SLIDER, OBJ_SMOOTH_SLIDER, OBJ_QUALITY, OBJ_SMOOTH}) {
    const bool smooth = slot == OBJ_SMOOTH_SLIDER || slot == OBJ_SMOOTH;
    set_disabled(slot, smooth ? format != PictureFormat::JPEG : !has_quality(format));
  }
  set_disabled(OBJ_LOSSLESS, !has_lossless_choice(format));
  set_disabled(OBJ_METADATA, !carries_metadata(format));
}

// The attributes are set on all four gadgets before any is redrawn. Calls come in pairs around the
// work, so a return added between them would leave the window locked.
void set_job_gadgets_disabled(bool disabled) {
  const int slots[] = {OBJ_CONVERT, OBJ_SOURCE, OBJ_DEST, OBJ_FORMAT};
  for (int slot : slots) gui->SetGadgetAttrs(slot, GadgetAttr::GA_Disabled, disabled ? 1 : 0);
  for (int slot : slots) gui->RefreshGList(slot);
}

void convert_batch();

// Converts the single loaded picture, or passes on to convert_batch when several are loaded. The
// settings are copied out of the gadgets before the work starts, so the job does not read the
// window for them.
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
  // Has to come before the settings are filled in: a path ending in an extension of another known
  // format changes the format that is written.
  format = follow_destination_extension(path, format);
  ConversionSettings settings;
  // A place no writer has goes to the job too, which then writes nothing.
  settings.format = static_cast<PictureFormat>(static_cast<uint16_t>(format));
  settings.encoding.quality = number_of(OBJ_QUALITY);
  settings.encoding.jpeg_smoothing = number_of(OBJ_SMOOTH);
  settings.encoding.lossless = gui->GetAttr(GadgetAttr::CHECKBOX_Checked, OBJ_LOSSLESS) != 0;
  settings.encoding.metadata = chosen_metadata();
  settings.width = number_of(OBJ_WIDTH);
  settings.height = number_of(OBJ_HEIGHT);
  settings.scale = status_scale;
  set_job_gadgets_disabled(true);
  // The job captures settings and path by reference. They are locals of this function, so
  // run_window_work must not return while the job still uses them.
  WorkView view;
  view.busy_text = catalog_text(STR_TX_OBJ_WRITING, file_name(path).c_str());
  // The job asks and tells through the window's thread; a stop ends it with nothing written
  // and nothing said.
  run_window_work(
      running_loop,
      [&](RequesterServices* services) { save_picture(pic, settings, path.c_str(), services); },
      view);
  set_job_gadgets_disabled(false);
  gui->SetWindowPointer(false);
}

// Recomputes the other three size fields from the one typed into, always from the picture's
// original size, so repeated edits do not add up rounding. The typed field itself is not written
// back.
void dimension_typed(uint16_t id) {
  if (!pic.bitmap) return;
  // Remembered for a batch, where one typed number has to be applied to pictures of different
  // sizes. Either percentage field gives the same rule.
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
      // One percentage governs both directions, so the value goes into whichever percentage field
      // was not typed into.
      set_number(id == OBJ_WIDTH_PCT ? OBJ_HEIGHT_PCT : OBJ_WIDTH_PCT, d.width_pct);
      set_number(OBJ_WIDTH, d.width);
      set_number(OBJ_HEIGHT, d.height);
      break;
    }
    default: break;
  }
}

void about() { show_requester(REQIMAGE_DEFAULT, about_text().c_str(), "Ok"); }

// What the batch's workers tell the loop while a batch runs.
struct BatchProgress {
  // Guards both fields below: the batch callbacks write them while on_wake reads them.
  std::mutex mutex;
  int32_t finished = 0;
  std::string current_name;  // the picture started last
};

// The one question for the batch's existing files; false to stop before anything.
bool ask_about_existing(WindowBatch& batch) {
  int existing = 0;
  for (const BatchItem& item : batch.items) {
    // Items marked as a clash are left out of the count. If 3 of 12 remaining destinations already
    // exist, the question names 3.
    if (!item.clash && check_file(item.destination.c_str()) == 0) ++existing;
  }
  if (existing == 0) return true;
  const std::string question = catalog_text(STR_TX_REQ_BATCH_OVER, existing);
  const std::optional<int> answer =
      show_requester(REQIMAGE_QUESTION, question.c_str(), STR_TX_REQ_BATCH_YN);
  // An empty answer equals neither 1 nor 2, so closing the requester without choosing stops the
  // batch just as Cancel does.
  batch.replace_existing = answer == 1;  // "Replace all"
  return answer == 1 || answer == 2;     // "Skip existing"; "Cancel" or none: stop
}

// Settles the folder, the settings and the question about existing files before any gadget is
// locked, so each early return leaves the window usable. After that it runs the planned items as
// window work and shows a summary.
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
    // Something exists under this name but is not a folder, so offering to create it would be
    // pointless.
    if (check_file(folder.c_str()) == 0) {
      show_requester(REQIMAGE_ERROR, catalog_text(STR_TX_REQ_DEST_FOLDER, folder.c_str()).c_str(),
                     "_Ok");
      return;
    }
    // A folder typed in that is not there yet is made on request, with its parents.
    const std::string question = catalog_text(STR_TX_REQ_MAKE_FOLDER, folder.c_str());
    if (show_requester(REQIMAGE_QUESTION, question.c_str(), STR_TX_REQ_YN) != 1) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The folder is checked again even without an error code. If it still is not one, ENOTDIR
    // stands in, so the message always has a reason to give.
    if (error || !is_folder(folder)) {
      const int32_t code = dos_error_from_errno(error ? error.value() : ENOTDIR);
      const std::string text =
          catalog_text(STR_TX_REQ_SAVE_ERR, folder.c_str(),
                       capitalised(write_failure_reason(code, folder.c_str())).c_str());
      show_requester(REQIMAGE_ERROR, text.c_str(), "_Ok");
      return;
    }
  }
  ConversionSettings settings;
  settings.format = chosen_format();
  if (!is_picture_format(settings.format)) return;
  // The number handed to the plan must come from the field that size_rule refers to. The width
  // percentage serves for both percentage fields, because dimension_typed carries a typed height
  // percentage over to it.
  const int size_slot = size_rule == SizeRule::Width    ? OBJ_WIDTH
                        : size_rule == SizeRule::Height ? OBJ_HEIGHT
                                                        : OBJ_WIDTH_PCT;
  settings.encoding.quality = number_of(OBJ_QUALITY);
  settings.encoding.jpeg_smoothing = number_of(OBJ_SMOOTH);
  settings.encoding.lossless = gui->GetAttr(GadgetAttr::CHECKBOX_Checked, OBJ_LOSSLESS) != 0;
  settings.encoding.metadata = chosen_metadata();
  settings.scale = status_scale;
  WindowBatch batch =
      plan_window_batch(batch_sources, folder, settings, size_rule, number_of(size_slot));
  if (!ask_about_existing(batch)) return;

  const int total = static_cast<int>(batch.items.size());
  set_job_gadgets_disabled(true);
  const int size_slots[] = {OBJ_WIDTH, OBJ_HEIGHT, OBJ_WIDTH_PCT, OBJ_HEIGHT_PCT};
  // The size fields are locked here as well, in addition to the gadgets a single conversion locks.
  for (int slot : size_slots) set_disabled(slot, true);
  gui->SetProgress(0, total, catalog_text(STR_TX_OBJ_PROGRESS, 0, total, ""));

  BatchProgress progress;
  BatchCallbacks callbacks;
  // The callbacks leave the gadgets alone: they record progress under the lock and signal, and
  // on_wake does the drawing. The inner block releases the mutex before the signal, so the woken
  // loop need not wait for it.
  callbacks.started = [&](std::size_t index, unsigned) {
    {
      const std::lock_guard<std::mutex> lock(progress.mutex);
      progress.current_name = file_name(batch.items[index].source);
    }
    gui->Signal(SIGF_BATCH);
  };
  // The result is not looked at here, so a failed picture advances the progress as much as a
  // converted one. Failures are left to the summary.
  callbacks.finished = [&](std::size_t, const BatchResult&) {
    {
      const std::lock_guard<std::mutex> lock(progress.mutex);
      ++progress.finished;
    }
    gui->Signal(SIGF_BATCH);
  };
  // No real count is -1, so the first wake after a picture has started always draws.
  int32_t shown_finished = -1;
  std::string shown_name;
  WorkView view;
  view.on_wake = [&] {
    int32_t finished = 0;
    std::string name;
    {
      // Copies both values under one lock, so the count and the name belong together and the
      // workers are not held up while the window is drawn.
      const std::lock_guard<std::mutex> lock(progress.mutex);
      finished = progress.finished;
      name = progress.current_name;
    }
    // Several signals may arrive as one wake, and a wake may bring nothing new; an unchanged state
    // is not drawn again.
    if (name.empty() || (finished == shown_finished && name == shown_name)) return;
    shown_finished = finished;
    shown_name = name;
    // The bar shows finished pictures, the text the one in progress. With 5 pictures and 2
    // finished, the text says 3; once 5 are finished, the minimum keeps it at 5 instead of 6.
    gui->SetProgress(finished, total,
                     catalog_text(STR_TX_OBJ_PROGRESS, std::min(finished + 1, total), total,
                                  printable_name(name).c_str()));
  };
  std::vector<BatchResult> results;
  // Links others may have put in the folder are not followed out of it.
  SetConfinedFolder(folder.c_str());
  run_window_work(
      running_loop, [&](RequesterServices*) { results = run_window_batch(batch, callbacks); },
      view);
  // The confinement is a setting outside this function, so it is lifted as soon as the work ends
  // and does not carry over to a later single conversion.
  SetConfinedFolder(nullptr);

  gui->SetProgress(0, 0, "");
  for (int slot : size_slots) set_disabled(slot, false);
  set_job_gadgets_disabled(false);
  // Closed or quit meanwhile: the user has gone, and the window with them.
  if (running_loop != nullptr && running_loop->quit) return;
  const BatchSummary summary = batch_summary(batch, results);
  show_requester(summary.image, summary.body.c_str(), "_Ok");
}

}  // namespace

// A scaled copy made with another quality is stale and is dropped. The comparison needs the old
// status_scale, so the assignment comes last; choosing the same quality again keeps the copy.
void set_scale_quality(ScaleQuality quality) {
  if (pic.scaled && status_scale != quality) pic.scaled.reset();
  status_scale = quality;
}

void gadget_command(uint16_t id) {
  switch (id) {
    case OBJ_SOURCE: pick_source(); break;
    case OBJ_DEST: request_destination(static_cast<int32_t>(chosen_format())); break;
    // A path typed into the destination field arrives with its own flag in the ID, apart from the
    // plain ID that opens the requester.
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

// Does nothing without a strip or for a number that maps to no command. Quit merely sets the flag,
// and a scaling choice takes effect at the next conversion.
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

namespace {

// What came while work ran goes first, in the order it came.
uint32_t next_input() {
  // WMHI_LASTMSG means "none" for both sources, so the window is asked only once the deferred
  // events are used up.
  const uint32_t event = take_deferred_input();
  return event != WMHI_LASTMSG ? event : gui->HandleInput();
}

}  // namespace

// Drains the input even after quit is set, because the loop ends on WMHI_LASTMSG and not on the
// flag. running_loop is valid just for this call and is cleared before returning, as state belongs
// to the caller.
void handle_input(LoopState& state) {
  running_loop = &state;
  for (uint32_t event = next_input(); event != WMHI_LASTMSG; event = next_input()) {
    switch (event & WMHI_CLASSMASK) {
      case WMHI_CLOSEWINDOW: state.quit = true; break;
      case WMHI_GADGETUP: gadget_command(static_cast<uint16_t>(event & WMHI_GADGETMASK)); break;
      case WMHI_MENUPICK: menu_pick(state, static_cast<uint16_t>(event & WMHI_MENUMASK)); break;
      case WMHI_ICONIFY:
        // The flag changes only if iconifying succeeded. On the way back it takes the result of
        // OpenWindow, so a failed reopening leaves it false.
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
    // Ctrl-C is added to the mask so that it can wake the loop too. It sets quit, but input that
    // is pending at that moment is still handled before the loop ends.
    const uint32_t signals = gui->Wait(state.signal_mask | SIGBREAKF_CTRL_C);
    if (signals & SIGBREAKF_CTRL_C) state.quit = true;
    handle_input(state);
  }
}
