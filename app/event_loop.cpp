/*
 * Runs the window until something asks to quit. event_loop() sleeps in gui->Wait(), then
 * handle_input() drains the pending events and routes them to gadget_command() or menu_pick(). The
 * handlers work on shared state: pick_source() fills pic and the number gadgets, dimension_typed()
 * keeps those numbers in step, and convert() reads them back and hands them to save(). Quitting is
 * only a flag in LoopState, tested once the pending events are handled.
 */
#include "app/event_loop.h"

#include <cstdio>
#include <string>

#include "app/dimensions.h"
#include "convert/write_picture.h"
#include "job/save.h"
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

// Fills a catalog text's "%s" places in order. The text comes from a catalog file, so it is
// never handed to printf as a format.
std::string fill_text(const char* format, const std::string& first, const std::string& second) {
  // Inserted text is not scanned again, so a path that itself holds "%s" comes through unchanged.
  // With first "a", "100%% of %s" gives "100% of a"; a third "%s" is copied as it stands. At the
  // last character p[1] is the terminating null, so a lone '%' is copied too.
  std::string out;
  int filled = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's' && filled < 2) {
      out += filled++ == 0 ? first : second;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void pick_source() {
  // Dropped before the requester opens: after a cancel or a failed load there is no picture,
  // Convert is disabled and dimension_typed() does nothing.
  pic.bitmap.reset();
  if (!gui->RequestFile(OBJ_SOURCE)) {
    set_disabled(OBJ_CONVERT, true);
    gui->SetWindowPointer(false);
    return;
  }
  gui->SetWindowPointer(true);
  const std::string path = gui->GetFullFile(OBJ_SOURCE);
  load(path.c_str());
  if (!pic.bitmap) {
    set_disabled(OBJ_CONVERT, true);
    gui->SetWindowPointer(false);
    // A silent failure would leave the user before an unchanged window.
    const std::string text = fill_text(STR_TX_REQ_LOAD_ERR, path, catalog_reason(load_reason()));
    show_requester(REQIMAGE_ERROR, text.c_str(), "_Ok");
    return;
  }
  // Start values only: create_preview() gets the addresses, and what the two variables hold
  // afterwards is what SetPreviewImage() receives.
  int32_t box_width = kPreviewWidth;
  int32_t box_height = kPreviewHeight;
  pic.preview.reset();
  // The scaled bitmap belongs to the previous source and must not be reused for this one.
  pic.scaled.reset();
  pic.preview = create_preview(pic.bitmap.get(), static_cast<int32_t>(pic.width), &box_width,
                               &box_height);
  if (pic.preview) {
    gui->SetPreviewImage(pic.preview.get(), box_width, box_height);
  } else {
    std::puts("preview err");
    std::fflush(stdout);
    // pic.preview owns the image and the gui gets a bare pointer, so with no new preview the old
    // pointer has to be replaced by null.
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
  // The chooser's position is cast straight to PictureFormat, so its entries must stand in the
  // enum's order, with HTML as the highest value accepted here.
  if (selected < 0 || selected > static_cast<int32_t>(PictureFormat::HTML)) return;
  const bool disabled = static_cast<PictureFormat>(selected) != PictureFormat::JPEG;
  for (int slot : {OBJ_QUALITY_SLIDER, OBJ_SMOOTH_SLIDER, OBJ_QUALITY, OBJ_SMOOTH}) {
    set_disabled(slot, disabled);
  }
}

void set_job_gadgets_disabled(bool disabled) {
  const int slots[] = {OBJ_CONVERT, OBJ_SOURCE, OBJ_DEST, OBJ_FORMAT};
  for (int slot : slots) gui->SetGadgetAttrs(slot, GadgetAttr::GA_Disabled, disabled ? 1 : 0);
  for (int slot : slots) gui->RefreshGList(slot);
}

void convert() {
  gui->SetWindowPointer(true);
  // Not range-checked as in format_chosen(): a selection of -1 reaches save() as 65535 through the
  // uint16_t cast.
  const int32_t format = gui->GetAttr(GadgetAttr::CHOOSER_Selected, OBJ_FORMAT);
  std::string path = gui->GetFullFile(OBJ_DEST);
  if (path.empty()) {
    // The requester's own result is not looked at; the path is read again, and save() is called
    // even if it is still empty.
    gui->RequestFile(OBJ_DEST);
    path = gui->GetFullFile(OBJ_DEST);
  }
  const int32_t quality = number_of(OBJ_QUALITY);
  const int32_t smoothing = number_of(OBJ_SMOOTH);
  const int32_t width = number_of(OBJ_WIDTH);
  const int32_t height = number_of(OBJ_HEIGHT);
  set_job_gadgets_disabled(true);
  // A place no writer has goes to the job too, which then writes nothing.
  save(static_cast<PictureFormat>(static_cast<uint16_t>(format)), path.c_str(), quality,
       smoothing, width, height);
  set_job_gadgets_disabled(false);
  gui->SetWindowPointer(false);
}

// Each case rewrites the other three number gadgets and leaves alone the one typed in. The results
// are worked out from the picture's own size, not from the numbers shown, so rounding does not
// build up over several edits.
void dimension_typed(uint16_t id) {
  if (!pic.bitmap) return;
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
      // One typed percentage serves both directions, so only the opposite percentage gadget needs
      // setting.
      set_number(id == OBJ_WIDTH_PCT ? OBJ_HEIGHT_PCT : OBJ_WIDTH_PCT, d.width_pct);
      set_number(OBJ_WIDTH, d.width);
      set_number(OBJ_HEIGHT, d.height);
      break;
    }
    default: break;
  }
}

void about() { show_requester(REQIMAGE_DEFAULT, about_text().c_str(), "Ok"); }

}  // namespace

void set_scale_quality(ScaleQuality quality) {
  // Compared before status_scale changes: choosing the quality already in use keeps the scaled
  // bitmap, while another quality discards it.
  if (pic.scaled && status_scale != quality) pic.scaled.reset();
  status_scale = quality;
}

void gadget_command(uint16_t id) {
  switch (id) {
    case OBJ_SOURCE: pick_source(); break;
    case OBJ_DEST: gui->RequestFile(OBJ_DEST); break;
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
  // One wake-up may stand for several events, so the queue is read until WMHI_LASTMSG. A close
  // request does not cut this short; events queued behind it are still handled.
  for (uint32_t event = gui->HandleInput(); event != WMHI_LASTMSG; event = gui->HandleInput()) {
    switch (event & WMHI_CLASSMASK) {
      case WMHI_CLOSEWINDOW: state.quit = true; break;
      case WMHI_GADGETUP: gadget_command(static_cast<uint16_t>(event & WMHI_GADGETMASK)); break;
      case WMHI_MENUPICK: menu_pick(state, static_cast<uint16_t>(event & WMHI_MENUMASK)); break;
      case WMHI_ICONIFY:
        // window_open follows what really happened: it stays as it was if iconifying fails, and
        // turns false if the window cannot be reopened.
        if (gui->Iconify()) state.window_open = false;
        break;
      case WMHI_UNICONIFY: state.window_open = gui->OpenWindow(); break;
      default: break;
    }
  }
}

void event_loop(LoopState& state) {
  state.quit = false;
  while (!state.quit) {
    // The break signal is added to the caller's mask, so Ctrl-C wakes the loop whatever
    // signal_mask holds.
    const uint32_t signals = gui->Wait(state.signal_mask | SIGBREAKF_CTRL_C);
    if (signals & SIGBREAKF_CTRL_C) state.quit = true;
    handle_input(state);
  }
}
