// The Qt window as the window system of the program's startup and shutdown. Header only:
// used by the window program and its tests, which link the Qt layer; the core does not.
#pragma once

#include "app/window/startup.h"
#include "ui/qt/qt_gui.h"

class QtWindowSystem final : public WindowSystem {
 public:
  explicit QtWindowSystem(QtGui& qt_gui) : qt_gui_(qt_gui) {}

  void make_window(const char* const* tab_labels, const char* const* format_labels) override {
    qt_gui_.make_window(tab_labels, format_labels);
  }
  void link_number_fields() override { qt_gui_.link_number_fields(); }
  void SetMenuStrip(const MenuStrip* strip) override { qt_gui_.SetMenuStrip(strip); }
  void DisposeObject() override { qt_gui_.DisposeObject(); }

 private:
  QtGui& qt_gui_;
};
