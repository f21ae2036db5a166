// picarello: the window program.
#include <QApplication>
#include <QByteArray>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/qt_window_system.h"
#include "app/startup.h"

namespace {

// Qt aborts when it cannot reach a display; say so in one line instead.
bool display_reachable() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (platform.startsWith("xcb")) return x11;
  if (platform.startsWith("wayland")) return wayland;
  if (!platform.isEmpty()) return true;  // offscreen, vnc, ...: the plugin decides
  if (wayland) return true;
  if (!x11) return false;
  // A local display ":N" has a socket; anything else is left to Qt.
  const QByteArray display = qgetenv("DISPLAY");
  if (display.startsWith(':')) {
    const QByteArray number = display.mid(1).split('.').value(0);
    return QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X") + QString::fromLatin1(number));
  }
  return true;
}

// PICARELLO_SOURCE names a picture to take as the source at start, as if dropped on the
// window: for scripts that show the program with a picture (scripts/screenshot.sh).
class StartWindowSystem final : public WindowSystem {
 public:
  explicit StartWindowSystem(QtGui& qt_gui) : qt_gui_(qt_gui), window_system_(qt_gui) {}
  void make_window(const char* const* tab_labels, const char* const* format_labels) override {
    window_system_.make_window(tab_labels, format_labels);
    const QByteArray source = qgetenv("PICARELLO_SOURCE");
    if (!source.isEmpty()) qt_gui_.drop_source_file(source.toStdString());
  }
  void link_number_fields() override { window_system_.link_number_fields(); }
  void SetMenuStrip(const MenuStrip* strip) override { window_system_.SetMenuStrip(strip); }
  void DisposeObject() override { window_system_.DisposeObject(); }

 private:
  QtGui& qt_gui_;
  QtWindowSystem window_system_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!display_reachable()) {
    std::fprintf(stderr,
                 "picarello: no display to open the window on (DISPLAY and WAYLAND_DISPLAY "
                 "are unset or unreachable)\n");
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Picarello"));
  QtGui qt_gui;
  StartWindowSystem window_system(qt_gui);
  const int code = picarello_main(window_system);
  return code == -1 ? 255 : code;
}
