/*
 * Starts the program, runs its event loop and shuts it down. The strings and the placeholder
 * picture are loaded first, since the tab labels come from the one and the window is built around
 * the other. A window that fails to open skips the loop but still passes through the same disposal
 * and release.
 */
#include "app/startup.h"

#include <cstdio>
#include <memory>

#include "app/event_loop.h"
#include "picture/bitmap.h"
#include "picture/picture.h"
#include "picture/preview.h"
#include "ui/gui.h"
#include "ui/menu.h"
#include "ui/strings.h"

namespace {

void set_number(int slot, GadgetAttr attr, int32_t value) {
  gui->SetGadgetAttrs(slot, attr, value);
  gui->RefreshGList(slot);
}

}  // namespace

void complete_gadgets(WindowSystem& window_system) {
  window_system.link_number_fields();
  set_number(OBJ_WIDTH_PCT, GadgetAttr::INTEGER_Number, 100);
  set_number(OBJ_HEIGHT_PCT, GadgetAttr::INTEGER_Number, 100);
  set_number(OBJ_QUALITY, GadgetAttr::INTEGER_Number, 80);
  set_number(OBJ_QUALITY_SLIDER, GadgetAttr::SLIDER_Level, 80);
}

void release_all() {
  // Clearing cat keeps a second call from closing the catalog twice.
  if (cat != nullptr) {
    CloseCatalog(cat);
    cat = nullptr;
  }
  pic.bitmap.reset();
  pic.preview.reset();
  pic.scaled.reset();
  if (screen != nullptr) UnlockPubScreen(nullptr, screen);
}

int picarello_main(WindowSystem& window_system) {
  load_strings();
  loadlogo();
  if (!pic.preview) {
    std::puts("gfx/logo not found.");
    std::fflush(stdout);
    return -1;
  }
  const char* const tab_labels[] = {STR_TX_OBJ_MAI, STR_TX_OBJ_OPT, nullptr};
  const char* const format_labels[] = {"IFF", "JP(E)G", "PNG", "HTML", nullptr};
  screen = LockPubScreen(nullptr);
  if (screen == nullptr) return 0;

  window_system.make_window(tab_labels, format_labels);
  // The strip outlives the window that shows it.
  std::unique_ptr<MenuStrip> strip;
  if (gui != nullptr && gui->OpenWindow()) {
    complete_gadgets(window_system);
    LoopState state;
    state.signal_mask = gui->WindowSignals();
    strip = CreateMenus(Converter_menu);
    window_system.SetMenuStrip(strip.get());
    state.strip = strip.get();
    event_loop(state);
  }
  // The window goes before release_all because it was built around pic.preview, which release_all
  // frees.
  window_system.DisposeObject();
  release_all();
  return 0;
}
