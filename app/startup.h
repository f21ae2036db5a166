// The window program from start to end: startup, the event loop, shutdown.
#pragma once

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

// Runs the program and gives its exit code: 0 after a normal end and after a failed
// startup, -1 when the placeholder picture cannot be loaded.
int picarello_main(WindowSystem& window_system);

// Startup's step 12: the number-field links and the start values.
void complete_gadgets(WindowSystem& window_system);

// The release part of shutdown (S3 to S11), for whatever exists.
void release_all();
