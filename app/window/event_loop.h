// The event loop: waits for window input or Ctrl-C, then carries out one command per input
// event, each to its end, through the GUI services in use (gui).
#pragma once

#include <cstdint>

#include "scale/scale.h"
#include "ui/menu.h"

struct LoopState {
  bool quit = false;
  uint32_t signal_mask = 0;  // the window's signals, read once before the loop
  const MenuStrip* strip = nullptr;
  bool window_open = true;  // false while iconified
};

// Runs until the quit flag is set and the input pending at that moment has been handled.
void event_loop(LoopState& state);

// Takes and carries out every pending input event; returns when none is left.
void handle_input(LoopState& state);

// The commands, by gadget ID and by menu number.
void gadget_command(uint16_t id);
void menu_pick(LoopState& state, uint16_t menu_number);
void set_scale_quality(ScaleQuality quality);
