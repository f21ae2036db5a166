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
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/window/qt_window_system.h"
#include "app/window/startup.h"
#include "base/printable_name.h"
#include "base/standard_streams.h"
#include "base/version.h"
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

constexpr const char* kProgram = "picarello";

void print_usage() {
  std::printf(
      "Usage: %s [OPTIONS] [FILE...]\n"
      "Opens the Picarello window. A FILE is loaded as the source, as if chosen in the\n"
      "source requester; several (or a folder) are one batch, converted into a folder.\n"
      "\n"
      "  -h, --help     show this help and exit\n"
      "  -V, --version  show the name and version and exit\n"
      "  --             end the options: every argument after it is a file name\n"
      "\n"
      "Qt's standard options (-platform NAME, -style STYLE, -reverse, ...) are taken too.\n"
      "picarello-convert converts from the command line.\n",
      kProgram);
}

// Help and version are answered before a display is looked for, so they work without one.
// Returns the exit code, or -1 to go on.
int early_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      print_usage();
      return 0;
    }
    if (arg == "-V" || arg == "--version") {
      std::printf("%s %s\n", kProgram, kPicarelloVersion);
      return 0;
    }
  }
  return -1;
}

// The file arguments left once QApplication has taken its own options out of argv; an
// option of neither is a usage error. Returns false after reporting it.
bool file_arguments(int argc, char** argv, std::vector<std::string>* files) {
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!only_files && arg == "--") {
      only_files = true;
      continue;
    }
    if (!only_files && arg.size() > 1 && arg.front() == '-') {
      std::fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help' for more information.\n",
                   kProgram, printable_name(arg).c_str(), kProgram);
      return false;
    }
    if (!arg.empty()) files->emplace_back(arg);
  }
  return true;
}

// As the source requester hands it over: a full path.
std::string full_path(const std::string& file) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  return error ? file : absolute.string();
}

// The sources to take at start, as if chosen in the source requester: the FILE arguments
// (several are a batch), or else PICARELLO_SOURCE, for scripts that show the program with a
// picture (scripts/screenshot.sh).
class StartWindowSystem final : public WindowSystem {
 public:
  StartWindowSystem(QtGui& qt_gui, std::vector<std::string> sources)
      : qt_gui_(qt_gui), window_system_(qt_gui), sources_(std::move(sources)) {}
  void make_window(const char* const* tab_labels, const char* const* format_labels) override {
    // Qt's own dialogs (the file requesters) speak the language of our catalog.
    const QString language = QString::fromUtf8(catalog_language(cat));
    if (!language.isEmpty() &&
        qt_translator_.load(QStringLiteral("qtbase_") + language,
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(&qt_translator_);
    }
    window_system_.make_window(tab_labels, format_labels);
    if (!sources_.empty()) qt_gui_.drop_source_files(sources_);
  }
  void link_number_fields() override { window_system_.link_number_fields(); }
  void SetMenuStrip(const MenuStrip* strip) override { window_system_.SetMenuStrip(strip); }
  void DisposeObject() override { window_system_.DisposeObject(); }

 private:
  QTranslator qt_translator_;
  QtGui& qt_gui_;
  QtWindowSystem window_system_;
  std::vector<std::string> sources_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!open_standard_streams()) return 1;
  const int early = early_option(argc, argv);
  if (early >= 0) return early;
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
  QGuiApplication::setDesktopFileName(QStringLiteral("org.picarello.Picarello"));
  std::vector<std::string> files;
  if (!file_arguments(argc, argv, &files)) return 2;
  std::vector<std::string> sources;
  for (const std::string& file : files) sources.push_back(full_path(file));
  const std::string source = qEnvironmentVariable("PICARELLO_SOURCE").toStdString();
  if (sources.empty() && !source.empty()) sources.push_back(source);
  QtGui qt_gui;
  StartWindowSystem window_system(qt_gui, std::move(sources));
  const int code = picarello_main(window_system);
  return code == -1 ? 255 : code;
}
