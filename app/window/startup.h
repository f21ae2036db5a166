// The window program from start to end: startup, the event loop, shutdown.
#pragma once

#include <memory>

#include "app/window/event_loop.h"
#include "ui/menu.h"

// What the window system does beyond the GUI services: make and dispose the window object,
// link the JPEG number fields to their sliders, attach the menu strip.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // make_window: builds the window around pic.preview without opening it and makes gui
  // its services. Both arrays end with a null and outlive the window.
  virtual void make_window(const char* const* tab_labels, const char* const* format_labels) = 0;
  // ICA_TARGET of OBJ_QUALITY and OBJ_SMOOTH: a typed number then moves its slider.
  virtual void link_number_fields() = 0;
  virtual void SetMenuStrip(const MenuStrip* strip) = 0;
  // Closes the window if open and frees it with every gadget; gui is then null.
  virtual void DisposeObject() = 0;
};

// What startup hands to the loop, and what must outlive the window.
struct Program {
  const char* tab_labels[3] = {};
  const char* format_labels[9] = {};
  std::unique_ptr<MenuStrip> strip;
  LoopState loop;
};

enum class Started {
  Running,        // the window is open: run the loop, then shut down
  WindowNotOpen,  // shut down at once
  Ended,          // startup gave up before the window existed; nothing to shut down
};

// Startup from the strings to the menu strip. *exit_code is -1 when it ended for want of the
// placeholder picture, else 0.
Started startup(WindowSystem& window_system, Program& program, int* exit_code);

// Once the window is open: the number-field links and the start values of the percentage
// and JPEG quality fields.
void complete_gadgets(WindowSystem& window_system);

// Disposes the window, closes the catalog and frees the picture record's bitmaps, each only
// if it exists. The screen is the same for the whole run and needs no release.
void shutdown(WindowSystem& window_system);

// The whole run; gives the exit code (0, or -1 without the placeholder picture).
int picarello_main(WindowSystem& window_system);
