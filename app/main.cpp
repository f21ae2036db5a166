// picarello: the window program.
#include <QApplication>
#include <QByteArray>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/qt_window_system.h"
#include "app/startup.h"
#include "ui/strings.h"

namespace {

// Qt aborts the process when its platform plugin cannot start, so a display that is named
// but does not answer is tried in a child process first, silently.
bool platform_starts(int argc, char** argv) {
  const pid_t child = fork();
  if (child < 0) return true;  // cannot tell: leave it to Qt
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    const QGuiApplication probe(argc, argv);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the environment names a display at all; Qt aborts without one.
bool display_named() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (platform.startsWith("xcb")) return x11;
  if (platform.startsWith("wayland")) return wayland;
  if (!platform.isEmpty()) return true;  // offscreen, vnc, ...: the plugin decides
  // Whether a named display answers is for the trial start to find out: a local display
  // may be reached by an abstract socket without a file in /tmp/.X11-unix.
  return wayland || x11;
}

// PICARELLO_SOURCE names a picture to take as the source at start, as if dropped on the
// window: for scripts that show the program with a picture (scripts/screenshot.sh).
class StartWindowSystem final : public WindowSystem {
 public:
  explicit StartWindowSystem(QtGui& qt_gui) : qt_gui_(qt_gui), window_system_(qt_gui) {}
  void make_window(const char* const* tab_labels, const char* const* format_labels) override {
    // Qt's own dialogs (the file requesters) speak the language of our catalog.
    const QString language = QString::fromUtf8(catalog_language(cat));
    if (!language.isEmpty() &&
        qt_translator_.load(QStringLiteral("qtbase_") + language,
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(&qt_translator_);
    }
    window_system_.make_window(tab_labels, format_labels);
    const QByteArray source = qgetenv("PICARELLO_SOURCE");
    if (!source.isEmpty()) qt_gui_.drop_source_files({source.toStdString()});
  }
  void link_number_fields() override { window_system_.link_number_fields(); }
  void SetMenuStrip(const MenuStrip* strip) override { window_system_.SetMenuStrip(strip); }
  void DisposeObject() override { window_system_.DisposeObject(); }

 private:
  QTranslator qt_translator_;
  QtGui& qt_gui_;
  QtWindowSystem window_system_;
};

}  // namespace

int main(int argc, char** argv) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  const bool uses_window_system = platform.isEmpty() || platform.startsWith("xcb") ||
                             platform.startsWith("wayland");
  if (!display_named() || (uses_window_system && !platform_starts(argc, argv))) {
    std::fprintf(stderr,
                 "picarello: no display to open the window on (DISPLAY or WAYLAND_DISPLAY "
                 "is unset or does not answer)\n");
    return 1;
  }
  // A file-size limit then fails the write (and the file layer removes its temporary)
  // instead of killing the program mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Picarello"));
  QtGui qt_gui;
  StartWindowSystem window_system(qt_gui);
  const int code = picarello_main(window_system);
  return code == -1 ? 255 : code;
}
