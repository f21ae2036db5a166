// The repaint probe: how long the window leaves a part of itself unpainted while it loads
// and converts a large picture. Runs under an X server of its own (bench/repaint_probe.sh
// starts Xvfb): starts `picarello large.png`, lays a small magenta window of its own over
// part of it, takes that cover away again and again, and times each time until none of the
// magenta is left (the window has repainted what was uncovered). Then it presses Alt+C,
// answers the destination requester and times the same through the conversion, until the
// closing requester opens. Prints the longest and the median gap of each phase.
//
//   bench_repaint_probe PICARELLO WORK_FOLDER
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kCover = 48;  // the side of the square laid over the window

// A run of xdotool; its output, or none when it failed.
std::optional<QString> xdotool(const QStringList& arguments, int timeout_ms = 10000) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), arguments);
  if (!process.waitForFinished(timeout_ms) || process.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The windows named exactly "Picarello" that are mapped.
QStringList picarello_windows() {
  const std::optional<QString> found =
      xdotool({"search", "--onlyvisible", "--name", "^Picarello$"}, 2000);
  return found ? found->split(u'\n', Qt::SkipEmptyParts) : QStringList{};
}

QRect geometry_of(const QString& window) {
  const std::optional<QString> shell = xdotool({"getwindowgeometry", "--shell", window});
  QRect rect;
  if (!shell) return rect;
  for (const QString& line : shell->split(u'\n')) {
    const QStringList pair = line.split(u'=');
    if (pair.size() != 2) continue;
    const int value = pair[1].toInt();
    if (pair[0] == "X") rect.moveLeft(value);
    if (pair[0] == "Y") rect.moveTop(value);
    if (pair[0] == "WIDTH") rect.setWidth(value);
    if (pair[0] == "HEIGHT") rect.setHeight(value);
  }
  return rect;
}

// A picture that compresses as a photograph does, not as a flat colour.
void write_large_picture(const QString& path) {
  if (QFile::exists(path)) return;
  QImage image(kWidth, kHeight, QImage::Format_RGB888);
  QRandomGenerator random(7);
  for (int y = 0; y < kHeight; ++y) {
    uchar* row = image.scanLine(y);
    for (int x = 0; x < kWidth; ++x) {
      const int noise = static_cast<int>(random.bounded(24));
      row[3 * x] = static_cast<uchar>((x * 255 / kWidth + noise) & 0xff);
      row[3 * x + 1] = static_cast<uchar>((y * 255 / kHeight + noise) & 0xff);
      row[3 * x + 2] = static_cast<uchar>(((x + y) / 16 + noise) & 0xff);
    }
  }
  image.save(path, "PNG");
}

class Cover : public QWidget {
 public:
  Cover()
      : QWidget(nullptr, Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint |
                             Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kCover, kCover);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::magenta); }
};

bool magenta_left(const QRect& area) {
  const QImage shot = QGuiApplication::primaryScreen()
                          ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                          .toImage();
  for (int y = 0; y < shot.height(); y += 4) {
    for (int x = 0; x < shot.width(); x += 4) {
      if (shot.pixel(x, y) == qRgb(255, 0, 255)) return true;
    }
  }
  return false;
}

struct Gaps {
  std::vector<double> ms;
  void print(const char* phase) const {
    if (ms.empty()) {
      std::printf("%-11s no samples\n", phase);
      return;
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-11s %3zu uncoverings  longest gap %7.1f ms  median %5.1f ms\n", phase,
                sorted.size(), sorted.back(), sorted[sorted.size() / 2]);
  }
};

// Covers the area, uncovers it, and gives the time until the window has painted it again.
double one_gap(Cover& cover, const QRect& area) {
  cover.move(area.topLeft());
  cover.show();
  cover.raise();
  QElapsedTimer shown;
  shown.start();
  while (!magenta_left(area) && shown.elapsed() < 2000) {
    QCoreApplication::processEvents();
    QThread::usleep(500);
  }
  cover.hide();
  QCoreApplication::processEvents();
  QElapsedTimer gap;
  gap.start();
  while (magenta_left(area) && gap.elapsed() < 30000) QThread::usleep(200);
  return static_cast<double>(gap.nsecsElapsed()) / 1e6;
}

// Samples gaps until done() says the phase is over.
template <typename Done>
Gaps sample(Cover& cover, const QRect& area, Done done) {
  Gaps gaps;
  while (!done()) {
    gaps.ms.push_back(one_gap(cover, area));
    QThread::msleep(5);
  }
  return gaps;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PICARELLO WORK_FOLDER\n", argv[0]);
    return 2;
  }
  const QString program = QString::fromLocal8Bit(argv[1]);
  const QString folder = QString::fromLocal8Bit(argv[2]);
  const QString source = folder + "/large.png";
  const QString dest = folder + "/large-out.png";
  write_large_picture(source);
  QFile::remove(dest);

  QProcess window;
  window.setProcessChannelMode(QProcess::ForwardedChannels);
  window.start(program, {source});
  if (!window.waitForStarted()) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 1;
  }
  QElapsedTimer since_start;
  since_start.start();
  QStringList windows;
  while ((windows = picarello_windows()).isEmpty() && since_start.elapsed() < 20000) {
    QThread::msleep(2);
  }
  if (windows.isEmpty()) {
    std::fprintf(stderr, "the window did not show\n");
    return 1;
  }
  const QString main_window = windows.front();
  const QRect frame = geometry_of(main_window);
  // Over the right part of the path frame: painted by the window and by nothing else.
  const QRect area(frame.x() + frame.width() * 3 / 4 - kCover / 2,
                   frame.y() + frame.height() / 2 - kCover / 2, kCover, kCover);
  Cover cover;

  // The load started as the window opened; its phase lasts as long as the old window took
  // to load such a picture and more.
  QElapsedTimer phase;
  phase.start();
  const Gaps load = sample(cover, area, [&] { return phase.elapsed() > 2500; });
  const Gaps idle = sample(cover, area, [&] { return phase.elapsed() > 3500; });

  xdotool({"windowactivate", "--sync", main_window});
  xdotool({"key", "--clearmodifiers", "alt+c"});  // Convert: the destination requester opens
  QElapsedTimer wait;
  wait.start();
  while (picarello_windows().size() < 1 && wait.elapsed() < 5000) QThread::msleep(5);
  QThread::msleep(500);  // the requester takes the focus
  xdotool({"type", "--delay", "2", dest});
  xdotool({"key", "Return"});
  phase.restart();
  // Over once the closing requester ("Finished") is a second window of that name.
  const Gaps conversion = sample(cover, area, [&] {
    return picarello_windows().size() > 1 || phase.elapsed() > 60000;
  });
  const double conversion_ms = static_cast<double>(phase.elapsed());

  idle.print("idle");
  load.print("load");
  conversion.print("conversion");
  std::printf("conversion  %.0f ms until the closing requester; %s written\n", conversion_ms,
              QFile::exists(dest) ? "file" : "NO FILE");
  window.kill();
  window.waitForFinished();
  return QFile::exists(dest) ? 0 : 1;
}
