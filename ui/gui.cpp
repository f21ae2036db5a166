/*
 * Holds the GUI in use and keeps requester_services pointing at the same object.
 */
#include "ui/gui.h"

GuiServices* gui = nullptr;

void set_gui(GuiServices* services) {
  gui = services;
  requester_services = services;
}
