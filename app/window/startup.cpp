/*
 * Carries the program from loading its strings through the event loop to releasing its globals.
 * picarello_main keeps the Program on its own stack, so the labels, the menu strip and the loop
 * state outlive the window that shutdown disposes. Startup goes in order of need: the placeholder
 * preview first, then the window built around it, then the gadgets, signals and menus that need an
 * open window.
 */
#include "app/window/startup.h"

#include <cstddef>
#include <cstdio>
#include <iterator>

#include "picture/bitmap.h"
#include "picture/picture.h"
#include "picture/preview.h"
#include "ui/gui.h"
#include "ui/strings.h"

namespace {

void set_and_redraw(int slot, GadgetAttr attr, int32_t value) {
  gui->SetGadgetAttrs(slot, attr, value);
  gui->RefreshGList(slot);
}

}  // namespace

void complete_gadgets(WindowSystem& window_system) {
  window_system.link_number_fields();
  set_and_redraw(OBJ_WIDTH_PCT, GadgetAttr::INTEGER_Number, 100);
  set_and_redraw(OBJ_HEIGHT_PCT, GadgetAttr::INTEGER_Number, 100);
  set_and_redraw(OBJ_QUALITY, GadgetAttr::INTEGER_Number, 80);
  // The slider is set along with its number field, so both start at 80.
  set_and_redraw(OBJ_QUALITY_SLIDER, GadgetAttr::SLIDER_Level, 80);
}

Started startup(WindowSystem& window_system, Program& program, int* exit_code) {
  *exit_code = 0;
  load_strings();
  loadlogo();
  if (!pic.preview) {
    std::puts("gfx/logo not found.");
    std::fflush(stdout);
    *exit_code = -1;
    return Started::Ended;
  }
  program.tab_labels[0] = STR_TX_OBJ_MAI;
  program.tab_labels[1] = STR_TX_OBJ_OPT;
  program.tab_labels[2] = nullptr;
  // The first four as they have always been; the web's and archives' formats after them.
  const char* const formats[] = {"IFF", "JP(E)G", "PNG", "HTML", "WebP", "AVIF", "JPEG XL",
                                 "TIFF", nullptr};
  // Eight names and the closing null fill the nine entries exactly; a format added without growing
  // format_labels fails to compile.
  static_assert(std::size(formats) == std::size(decltype(program.format_labels){}));
  for (std::size_t i = 0; i < std::size(formats); ++i) program.format_labels[i] = formats[i];
  screen = LockPubScreen(nullptr);

  window_system.make_window(program.tab_labels, program.format_labels);
  // The window object may exist even when it does not open, so this result still leads to
  // shutdown.
  if (gui == nullptr || !gui->OpenWindow()) return Started::WindowNotOpen;
  program.loop.window_open = true;
  complete_gadgets(window_system);
  program.loop.signal_mask = gui->WindowSignals();
  program.strip = CreateMenus(Converter_menu);
  window_system.SetMenuStrip(program.strip.get());
  program.loop.strip = program.strip.get();
  return Started::Running;
}

void shutdown(WindowSystem& window_system) {
  // The window goes before the bitmaps, because it was built around pic.preview.
  window_system.DisposeObject();
  if (cat != nullptr) {
    CloseCatalog(cat);
    cat = nullptr;
  }
  pic.bitmap.reset();
  pic.preview.reset();
  pic.scaled.reset();
}

int picarello_main(WindowSystem& window_system) {
  Program program;
  int exit_code = 0;
  switch (startup(window_system, program, &exit_code)) {
    case Started::Ended: return exit_code;
    case Started::Running: event_loop(program.loop); break;
    case Started::WindowNotOpen: break;
  }
  shutdown(window_system);
  return 0;
}
