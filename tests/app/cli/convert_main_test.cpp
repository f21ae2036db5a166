// The built picarello-convert, run end to end on small real pictures: formats, sizes,
// qualities, overwriting, batches and usage errors, judged by exit status, standard error
// and the files it leaves.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Starts out as a failure, so a program killed by a signal cannot pass for one that exited with 0
// or 1. Runs through run_piped leave out empty, because their output comes back through a separate
// string.
struct Result {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// A file that is not there reads as an empty string, not as an error. finish_convert relies on
// this when standard error went to a terminal and no .stderr was made.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and a
  // program started next sees all the bytes. Old content is truncated.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A line break at the end adds no empty line: "a\nb\n" gives 2 lines and "" gives 0. The tests use
// the count to tell one message from several.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Starts the program with args; stdout and stderr go to files in dir. stderr_fd, when
// given, is the child's standard error instead (a terminal).
pid_t start_convert(const fs::path& dir, const std::vector<std::string>& args, int stderr_fd = -1,
                    rlim_t file_size_limit = RLIM_INFINITY) {
  // The names are fixed, so two runs in one folder must not overlap, and finish_convert has to be
  // given the same folder.
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  std::vector<char*> argv;
  std::string program = PICARELLO_CONVERT_BIN;
  argv.push_back(program.data());
  // execv wants writable char pointers, so they point into copies. The copies need to live only
  // until the fork, as the child gets its own memory.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) {
    argv.push_back(a.data());
  }
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The file is not opened when a descriptor is passed in, so such a run leaves no .stderr
    // behind.
    const int e =
        stderr_fd >= 0 ? stderr_fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    // The limit is set after the fork, so it binds the child alone and not the test process, and
    // it stays in force across execv.
    if (file_size_limit != RLIM_INFINITY) {
      const rlimit limit{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      // As a shell leaves it: the program itself must keep the signal from killing it.
      signal(SIGXFSZ, SIG_DFL);
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and 127 is a status that no test expects.
    _exit(127);
  }
  return pid;
}

// Waits for the program started in dir and collects what it printed.
Result finish_convert(const fs::path& dir, pid_t pid, int* wait_status_out = nullptr) {
  int status = 0;
  Result result;
  // WEXITSTATUS means something only after a normal exit; a death by signal leaves the status at
  // -1.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  if (wait_status_out != nullptr) {
    *wait_status_out = status;
  }
  result.out = read_file(dir / ".stdout");
  result.err = read_file(dir / ".stderr");
  // Removed so that the next run cannot be credited with this output, and so that a test listing
  // the folder does not meet these files. Removing a file that is not there is no error.
  fs::remove(dir / ".stdout");
  fs::remove(dir / ".stderr");
  return result;
}

// Waiting before reading cannot hang here, since the output goes to files and not into a pipe that
// could fill up.
Result run_convert(const fs::path& dir, const std::vector<std::string>& args, int stderr_fd = -1) {
  return finish_convert(dir, start_convert(dir, args, stderr_fd));
}

// An asymmetric picture with distinct channels and fine detail, so that scaling methods,
// flips and channel swaps all show.
QImage test_picture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Alternates between 0 and 90 in cells 2 wide and 3 high: x = 2, y = 0 gives 90, and x = 2,
      // y = 3 gives (1 + 1) % 2 = 0.
      const int check = ((x / 2 + y / 3) % 2) * 90;
      // Red follows x and green follows y, so a flip in either direction shows. The remainder
      // keeps sums in range: at x = 63 of 64 and y = 0, red is 251 + 90 = 341, which wraps to 85.
      image.setPixel(
          x, y,
          qRgb((x * 255 / width + check) % 256, (y * 255 / height) % 256, (check + x * y) % 256));
    }
  }
  return image;
}

// The default of -1 x -1 stands for a size that could not be read. It equals no real picture's
// size, so a missing or damaged file fails the comparison.
struct Size {
  int width = -1;
  int height = -1;
  bool operator==(const Size&) const = default;
};

// Lets a failed EXPECT_EQ show the two sizes in readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Size& s) {
  return os << s.width << " x " << s.height;
}

uint32_t be16(const std::string& b, std::size_t at) {
  // Where char is signed, a byte of 0x80 or more would be negative and spoil the sum, hence the
  // casts. Bytes 0x01 0x40 give 256 + 64 = 320. The caller makes sure that at + 1 is inside the
  // string.
  return (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Searching for the start of a tag, such as "<td", also finds tags that carry attributes.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The picture size a written file declares, read the way each format states it.
Size picture_size(const fs::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.starts_with("FORM")) {
    const std::size_t bmhd = bytes.find("BMHD");
    // The chunk's name and length take 4 bytes each, then come width and height with 2 each, so 12
    // bytes from the name must be present before they are read.
    if (bmhd == std::string::npos || bmhd + 12 > bytes.size()) return {};
    return {static_cast<int>(be16(bytes, bmhd + 8)), static_cast<int>(be16(bytes, bmhd + 10))};
  }
  if (bytes.find("<table") != std::string::npos || bytes.find("<TABLE") != std::string::npos) {
    // The page has one table cell per pixel and one table row per picture row, so 35 cells in 5
    // rows are a 7 x 5 picture.
    const std::size_t rows = count(bytes, "<tr") + count(bytes, "<TR");
    const std::size_t cells = count(bytes, "<td") + count(bytes, "<TD");
    // Without rows the division below would be by zero.
    if (rows == 0) return {};
    return {static_cast<int>(cells / rows), static_cast<int>(rows)};
  }
  // Qt has no AVIF or JPEG XL reader here: their own tools say "WxH".
  const bool avif = bytes.size() >= 12 && bytes.substr(4, 8) == "ftypavif";
  // The length of 8 is given because the signature begins with zero bytes, where a plain literal
  // would end at once.
  if (avif || bytes.starts_with("\xFF\x0A") || bytes.starts_with(std::string("\0\0\0\x0CJXL ", 8))) {
    // The quotes keep a path with spaces in one piece. What the tool says on standard error is
    // dropped; if it fails, the text is missing below and the size stays unknown.
    const std::string command =
        (avif ? "avifdec --info '" : "jxlinfo '") + path.string() + "' 2>/dev/null";
    std::string text;
    if (FILE* tool = popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, tool) != nullptr) text += buffer;
      pclose(tool);
    }
    int width = 0, height = 0;
    // The label is searched for, then skipped by its length: 17 characters for avifdec's and 15
    // for jxlinfo's. The scan starts at the first digit of the width.
    const std::size_t at = text.find(avif ? "Resolution     : " : "JPEG XL image, ");
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at + (avif ? 17 : 15), "%dx%d", &width, &height) != 2) {
      return {};
    }
    return {width, height};
  }
  // For a file it cannot read, Qt gives -1 x -1, which is also the default Size.
  const QSize s = QImageReader(QString::fromStdString(path.string())).size();
  return {s.width(), s.height()};
}

// The scale driver's fitting of a requested box to the source's proportions, in double
// precision and truncated, written out here so the table below shows where each written
// size comes from.
Size fitted(Size requested, int source_width, int source_height) {
  const double rx = static_cast<double>(source_width) / requested.width;
  const double ry = static_cast<double>(source_height) / requested.height;
  // Both ratios are taken before either side changes, so at most one branch runs. The side that
  // needs the stronger shrinking rules: 640 x 480 into 400 x 100 gives 1.6 and 4.8, so the width
  // becomes 640 / 4.8 = 133.
  if (rx < ry) requested.width = static_cast<int>(source_width / ry);
  if (rx > ry) requested.height = static_cast<int>(source_height / rx);
  return requested;
}

// None covers a missing, an empty and an unknown file alike, so expecting another kind also checks
// that the file was written.
enum class Kind { None, Iff, Jpeg, Png, Html, Webp, Avif, Jxl, Tiff };

// Goes by the content alone, so that a file whose format differs from its extension is told
// correctly.
Kind file_kind(const fs::path& path) {
  const std::string b = read_file(path);
  // Container formats are known by two marks, the outer one at the start and the type further in,
  // here at offset 8. The length is checked first because substr throws when its start is past the
  // end.
  if (b.size() >= 12 && b.starts_with("FORM") && b.substr(8, 4) == "ILBM") return Kind::Iff;
  if (b.starts_with("\xFF\xD8\xFF")) return Kind::Jpeg;
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Kind::Png;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Kind::Webp;
  if (b.size() >= 12 && b.substr(4, 8) == "ftypavif") return Kind::Avif;
  if (b.starts_with("\xFF\x0A") || b.starts_with(std::string("\0\0\0\x0CJXL ", 8))) {
    return Kind::Jxl;
  }
  if (b.starts_with("II*") || b.starts_with("MM\0*")) return Kind::Tiff;
  // A page has no fixed first bytes, so its tag is searched for in the whole text, and only after
  // the binary signatures have been ruled out.
  if (b.find("<html") != std::string::npos || b.find("<HTML") != std::string::npos) {
    return Kind::Html;
  }
  return Kind::None;
}

// Gives each test an empty folder of its own for sources, outputs and the captured streams.
// GoogleTest builds a new fixture object per test, so nothing carries over between them.
class ConvertCli : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real name.
    std::string pattern = (fs::path(testing::TempDir()) / "picarello-cli-XXXXXX").string();
    // A fatal failure in SetUp keeps the test body from running without a folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Runs after a failed ASSERT in the body too. Symbolic links are removed as links, so what they
  // point to outside the folder stays.
  void TearDown() override { fs::remove_all(dir_); }

  // A PNG (or, by name, BMP) source of the given size.
  std::string picture(const std::string& name, int width, int height) {
    // A name may contain a folder, but that folder has to exist already, since saving does not
    // make it.
    const fs::path path = dir_ / name;
    // A name without an extension is written as a PNG.
    EXPECT_TRUE(test_picture(width, height)
                    .save(QString::fromStdString(path.string()),
                          path.has_extension() ? nullptr : "PNG"));
    // The full path is what the program gets as its argument, and so what the tests look for in
    // its messages.
    return path.string();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Runs inside the test's folder and waits for the end. Tests that must act while the program is
  // running use start_convert and finish_convert separately.
  Result run(std::vector<std::string> args) { return run_convert(dir_, args); }

  fs::path dir_;
};

TEST_F(ConvertCli, EachFormatByExtensionAndByDashF) {
  // The sides differ, so a writer that swaps width and height is caught.
  const std::string source = picture("in.png", 7, 5);
  struct Case {
    std::string destination;
    std::string format;  // empty: from the extension
    Kind kind;
  };
  // The upper-case names show that the extension's case does not matter, and f.png.as.jpg shows
  // that -f wins over the extension.
  const Case cases[] = {
      {"a.iff", "", Kind::Iff},           {"a.ilbm", "", Kind::Iff},
      {"a.LBM", "", Kind::Iff},           {"a.jpg", "", Kind::Jpeg},
      {"a.jpeg", "", Kind::Jpeg},         {"a.png", "", Kind::Png},
      {"a.html", "", Kind::Html},         {"a.htm", "", Kind::Html},
      {"f.iff.out", "iff", Kind::Iff},    {"f.jpeg.out", "jpeg", Kind::Jpeg},
      {"f.png.out", "png", Kind::Png},    {"f.html.out", "html", Kind::Html},
      {"f.png.as.jpg", "png", Kind::Png},
      {"a.webp", "", Kind::Webp},         {"a.avif", "", Kind::Avif},
      {"a.jxl", "", Kind::Jxl},           {"a.tif", "", Kind::Tiff},
      {"a.TIFF", "", Kind::Tiff},         {"f.webp.out", "webp", Kind::Webp},
      {"f.avif.out", "avif", Kind::Avif}, {"f.jxl.out", "jxl", Kind::Jxl},
      {"f.tiff.out", "tiff", Kind::Tiff}, {"f.tif.out", "tif", Kind::Tiff},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    // Without a format the options stay empty, and the program has to choose by the destination's
    // name.
    if (!c.format.empty()) args = {"-f", c.format};
    args.push_back(source);
    args.push_back(path(c.destination));
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << c.destination << ": " << r.err;
    // Success is silent on both streams, so scripts see output only when there is something to
    // report.
    EXPECT_EQ(r.out, "") << c.destination;
    EXPECT_EQ(r.err, "") << c.destination;
    EXPECT_EQ(file_kind(path(c.destination)), c.kind) << c.destination;
    EXPECT_EQ(picture_size(path(c.destination)), (Size{7, 5})) << c.destination;
  }
}

// The new formats' sizes, read by their own tools where Qt has no reader for them.
TEST_F(ConvertCli, LosslessAndQualityReachTheNewWriters) {
  const std::string source = picture("in.png", 64, 48);
  for (const std::string ext : {"webp", "avif", "jxl"}) {
    const std::string low = path("low." + ext), high = path("high." + ext);
    const std::string exact = path("exact." + ext);
    ASSERT_EQ(run({"-q", "20", source, low}).status, 0) << ext;
    ASSERT_EQ(run({"-q", "95", source, high}).status, 0) << ext;
    ASSERT_EQ(run({"--lossless", source, exact}).status, 0) << ext;
    // If the quality did not reach the encoder, the two files would come out alike and the strict
    // comparison would fail.
    EXPECT_LT(fs::file_size(low), fs::file_size(high)) << ext;
    // Lossless gives the source's pixels back: converting it to PNG matches the source's PNG.
    const std::string back = path("back-" + ext + ".png"), direct = path("direct.png");
    // The way back goes through the program itself, as Qt may have no reader for the format. From
    // the second format on direct.png exists already, so -y is needed.
    ASSERT_EQ(run({"-y", exact, back}).status, 0) << ext;
    ASSERT_EQ(run({"-y", source, direct}).status, 0);
    // Both sides are brought to one pixel format first, because QImage's comparison also fails on
    // pictures whose formats differ.
    EXPECT_EQ(QImage(QString::fromStdString(back)).convertToFormat(QImage::Format_RGB888),
              QImage(QString::fromStdString(direct)).convertToFormat(QImage::Format_RGB888))
        << ext;
  }
  // PNG and TIFF are lossless anyway and take the option.
  EXPECT_EQ(run({"--lossless", source, path("a.png")}).status, 0);
  EXPECT_EQ(run({"--lossless", source, path("a.tif")}).status, 0);
}

// What exiftool says of a file's tags, "Tag: value" a line, or "" without exiftool.
std::string exif_tags(const std::string& path, const std::string& tags) {
  std::string text;
  // The doubled -s makes exiftool print short tag names without padding, which gives the "Make:
  // Picarello" form that the test searches for. Tags that are absent print nothing.
  const std::string command = "exiftool -m -s -s " + tags + " '" + path + "' 2>/dev/null";
  if (FILE* tool = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, tool) != nullptr) text += buffer;
    pclose(tool);
  }
  return text;
}

// The camera data goes along by default without the place; keep keeps it, strip drops all;
// in every format that carries it.
TEST_F(ConvertCli, CameraDataTravelsWithThePhotoAsChosen) {
  // A JPEG made by Qt has none of these tags, so what is found later comes from the exiftool call
  // below.
  const std::string source = picture("photo.jpg", 64, 48);
  // A non-zero status, as when exiftool is not installed, ends the test here; otherwise the empty
  // tags would look like lost camera data.
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Make=Picarello -Model=Tester "
                         "-DateTimeOriginal='2024:05:06 07:08:09' -GPSLatitude=48.1 "
                         "-GPSLatitudeRef=N -GPSLongitude=11.5 -GPSLongitudeRef=E '" +
                         source + "'")
                            .c_str()),
            0);
  struct Case {
    std::vector<std::string> option;
    bool camera;
    bool place;
  };
  // The first two cases expect the same, which pins no-location as the default. The third also
  // covers the form with an equals sign.
  const Case cases[] = {{{}, true, false},
                        {{"--metadata", "no-location"}, true, false},
                        {{"--metadata=keep"}, true, true},
                        {{"--metadata", "strip"}, false, false}};
  for (const Case& c : cases) {
    for (const std::string ext : {"jpg", "png", "webp", "avif", "jxl", "tif"}) {
      const std::string out = path("out." + ext);
      std::vector<std::string> args = c.option;
      // Halving the width makes the old pixel size in the camera data untrue, so a block copied
      // without change would be noticed. The output names repeat from case to case, hence -y.
      args.insert(args.end(), {"-y", "-W", "32", source, out});
      const Result r = run(args);
      SCOPED_TRACE(testing::PrintToString(args));
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string tags =
          exif_tags(out, "-Make -DateTimeOriginal -GPSLatitude -ExifImageWidth -Orientation");
      // Comparing with the flag checks both directions: the tag must be there when it is expected
      // and gone when it is not.
      EXPECT_EQ(tags.find("Make: Picarello") != std::string::npos, c.camera) << tags;
      EXPECT_EQ(tags.find("DateTimeOriginal: 2024:05:06 07:08:09") != std::string::npos,
                c.camera)
          << tags;
      EXPECT_EQ(tags.find("GPSLatitude") != std::string::npos, c.place) << tags;
      // What is kept is true for the new file (a TIFF's size is only its IFD0's).
      if (c.camera && ext != "tif") {
        // The source is 64 wide, so 32 can only come from an update to the new size.
        EXPECT_NE(tags.find("ExifImageWidth: 32"), std::string::npos) << tags;
      }
    }
  }
  const Result bad = run({"--metadata", "most", source, path("x.jpg")});
  // An unknown word is a usage error with status 2, unlike a failed conversion with status 1.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("keep, no-location or strip"), std::string::npos) << bad.err;
}

TEST_F(ConvertCli, AWebpPastItsSideLimitIsRefusedBeforeAnyWork) {
  const std::string source = picture("in.png", 40, 10);
  // One pixel past the limit: 40 x 10 at this width would be 4096 high, so the width alone is what
  // is refused.
  const Result r = run({"-W", "16384", source, path("big.webp")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("16383"), std::string::npos) << r.err;
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_FALSE(fs::exists(path("big.webp")));
  // At the limit it is written.
  EXPECT_EQ(run({"-W", "16383", source, path("edge.webp")}).status, 0);
  EXPECT_EQ(file_kind(path("edge.webp")), Kind::Webp);
}

TEST_F(ConvertCli, TheWrittenPngHoldsTheSourcesPixels) {
  const std::string source = picture("in.png", 7, 5);
  ASSERT_EQ(run({source, path("out.png")}).status, 0);
  const QImage written(QString::fromStdString(path("out.png")));
  // Converted first because the loaded file may have another pixel format, and QImage's comparison
  // takes the format into account.
  EXPECT_EQ(written.convertToFormat(QImage::Format_RGB32), test_picture(7, 5));
}

// The options ask for the size the window's fields show after the same value is typed
// (the requested column); the scale driver then fits that request to the source's
// proportions once more, as it does for the window, and the file has the fitted size.
TEST_F(ConvertCli, DimensionsFollowTheWindowsArithmetic) {
  struct Case {
    int source_width, source_height;
    std::vector<std::string> options;
    Size requested;  // what the window's width and height fields show
    Size written;
  };
  // Worked through for 1000 x 333 with -W 500: the height is 166.5, cut to 166. Fitting then finds
  // 333 / 166 = 2.006 larger than 1000 / 500 = 2, so the width becomes 1000 / 2.006 = 498.
  const Case cases[] = {
      {640, 480, {"-W", "320"}, {320, 240}, {320, 240}},
      {100, 50, {"--width", "29"}, {29, 14}, {28, 14}},  // 50 / 3.4482... = 14.4999...
      {1000, 333, {"-W", "500"}, {500, 166}, {498, 166}},
      {640, 480, {"-p", "33"}, {211, 158}, {210, 158}},
      {640, 480, {"--percent=7"}, {44, 33}, {44, 33}},
      {640, 480, {"-H", "240"}, {320, 240}, {320, 240}},
      {100, 50, {"-H", "11"}, {21, 11}, {21, 10}},  // 100 / 4.5454... = 21.999...
      {1000, 333, {"--height", "166"}, {498, 166}, {498, 165}},
      {640, 480, {"-W", "100", "-H", "100"}, {100, 100}, {100, 75}},
      {640, 480, {"-W", "400", "-H", "100"}, {400, 100}, {133, 100}},
      {100, 50, {}, {100, 50}, {100, 50}},
      {100, 50, {"-p", "100"}, {100, 50}, {100, 50}},
      {10, 6, {"-W", "25"}, {25, 15}, {25, 15}},  // enlarging
  };
  for (const Case& c : cases) {
    const std::string source = picture("src.png", c.source_width, c.source_height);
    std::vector<std::string> args = c.options;
    args.push_back(source);
    args.push_back(path("out.png"));
    // The previous case left an out.png behind. Putting the option last also shows that options
    // are accepted after the paths.
    args.push_back("-y");
    const Result r = run(args);
    SCOPED_TRACE(testing::Message() << c.source_width << "x" << c.source_height << " "
                                    << testing::PrintToString(c.options));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(picture_size(path("out.png")), c.written);
    // Checks the table against itself, not the program: the written size must follow from the
    // requested one by the fitting above. A wrong entry in either column shows here.
    EXPECT_EQ(fitted(c.requested, c.source_width, c.source_height), c.written);
  }
}

TEST_F(ConvertCli, ASizeOfZeroFailsAndWritesNothing) {
  const std::string source = picture("src.png", 640, 480);
  // A width of 1 leaves a height of 480 / 640 = 0.75, cut to 0, and 0 percent makes both sides 0.
  // Both values are accepted as options, so this is a failure with status 1 and not a usage error.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-W", "1"}, std::vector<std::string>{"-p", "0"}}) {
    std::vector<std::string> args = options;
    args.push_back(source);
    args.push_back(path("zero.png"));
    const Result r = run(args);
    EXPECT_EQ(r.status, 1) << options[0];
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(source), std::string::npos) << lines[0];
    // The spaces matter: without them the zero in 640 or 480 would match too.
    EXPECT_NE(lines[0].find(" 0 "), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(path("zero.png")));
  }
}

TEST_F(ConvertCli, TheThreeScaleQualitiesGiveDifferentPictures) {
  const std::string source = picture("src.png", 64, 48);
  auto convert = [&](const std::string& quality, const std::string& width) {
    // Quality and width are both part of the name, so no two calls meet an existing file and -y is
    // not needed.
    const std::string out = path(quality + width + ".png");
    const Result r = run({"-Q", quality, "-W", width, source, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return QImage(QString::fromStdString(out)).convertToFormat(QImage::Format_RGB32);
  };
  // A width of 25 asks for 48 * 25 / 64 = 18.75, cut to 18. Fitting then gives 64 / (48 / 18) =
  // 24, which is the width checked below.
  const QImage poor = convert("poor", "25"), photos = convert("photos", "25"),
               figures = convert("figures", "25");
  EXPECT_EQ(poor.size(), QSize(24, 18));  // 25 x 18 requested, fitted
  EXPECT_EQ(photos.size(), poor.size());
  EXPECT_EQ(figures.size(), poor.size());
  // The sizes are equal at this point, so a difference can only lie in the pixels.
  EXPECT_NE(poor, photos);
  EXPECT_NE(poor, figures);
  EXPECT_NE(photos, figures);

  // At the source size every quality is the same exact copy.
  const QImage copy = convert("poor", "64");
  // Compared with a newly built picture, so the three copies are shown to be right and not just
  // alike.
  EXPECT_EQ(copy, test_picture(64, 48));
  EXPECT_EQ(convert("photos", "64"), copy);
  EXPECT_EQ(convert("figures", "64"), copy);
}

TEST_F(ConvertCli, JpegQualityAndSmoothingReachTheWriter) {
  const std::string source = picture("src.png", 64, 48);
  // The three qualities 5, 80 and 100 are compared by file size below; a value that was ignored
  // would give files of equal size.
  ASSERT_EQ(run({"-q", "5", source, path("q5.jpg")}).status, 0);
  ASSERT_EQ(run({source, path("q80.jpg")}).status, 0);
  ASSERT_EQ(run({"--quality=80", source, path("q80again.jpg")}).status, 0);
  ASSERT_EQ(run({"-q", "100", source, path("q100.jpg")}).status, 0);
  ASSERT_EQ(run({"-s", "60", source, path("s60.jpg")}).status, 0);
  const auto bytes = [&](const std::string& name) { return read_file(path(name)).size(); };
  EXPECT_LT(bytes("q5.jpg"), bytes("q80.jpg"));
  EXPECT_LT(bytes("q80.jpg"), bytes("q100.jpg"));
  // Compares whole files, so it also needs the encoder to give the same bytes for the same input.
  EXPECT_EQ(read_file(path("q80.jpg")), read_file(path("q80again.jpg"))) << "80 is the default";
  // Both files use the default quality, which leaves the smoothing as the one difference.
  EXPECT_NE(read_file(path("s60.jpg")), read_file(path("q80.jpg")));
}

TEST_F(ConvertCli, AnExistingDestinationIsRefusedUnlessDashY) {
  const std::string source = picture("src.png", 7, 5);
  const std::string destination = path("keep.png");
  // The content is not a picture, so the refusal depends on the file being there and not on what
  // it holds, and any change to it can be seen.
  write_file(destination, "precious");

  const Result refused = run({source, destination});
  EXPECT_EQ(refused.status, 1);
  const std::vector<std::string> lines = lines_of(refused.err);
  // One line has to carry all of it: which source, what is wrong and which option helps.
  ASSERT_EQ(lines.size(), 1u) << refused.err;
  EXPECT_NE(lines[0].find(source), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("exists"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("-y"), std::string::npos) << lines[0];
  EXPECT_EQ(read_file(destination), "precious");

  // The long form of -y. The run is otherwise the same as the refused one.
  const Result allowed = run({"--overwrite", source, destination});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.err, "");
  EXPECT_EQ(file_kind(destination), Kind::Png);
  EXPECT_EQ(picture_size(destination), (Size{7, 5}));
}

TEST_F(ConvertCli, AFileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
  const std::string source = picture("big.png", 200, 150);
  const std::string destination = path("keep.html");
  write_file(destination, "precious");

  // The HTML page is about 1.5 MB; 64 KB are allowed.
  const Result r = finish_convert(dir_, start_convert(dir_, {"-y", source, destination}, -1, 65536));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  // The old content can survive only if the destination is not touched before the new file is
  // complete.
  EXPECT_EQ(read_file(destination), "precious");
  // Looks for what is left of an unfinished file: rfind with position 0 tests whether a name
  // begins with ".keep.html".
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_NE(entry.path().filename().string().rfind(".keep.html", 0), 0u) << entry.path();
  }
}

TEST_F(ConvertCli, ABatchGoesOnPastABadSource) {
  const std::string first = picture("first.png", 9, 6);
  const std::string bad = path("broken.png");
  // The signature is right and the rest is not, so the file passes for a PNG at first sight and
  // fails when it is read.
  write_file(bad, "\x89PNG\r\n\x1a\nthis is not really a picture");
  const std::string missing = path("missing.png");
  const std::string last = picture("last.bmp", 4, 8);
  fs::create_directory(dir_ / "out");

  // The two bad sources stand between two good ones, so last.png can appear only if the batch went
  // on. The output folder may be named after the sources.
  const Result r = run({"-f", "png", first, bad, missing, last, "--output-dir", path("out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = lines_of(r.err);
  // One line for each failed source, in the order of the arguments; the good ones add nothing.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_NE(lines[0].find(bad), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(missing), std::string::npos) << lines[1];
  EXPECT_EQ(picture_size(dir_ / "out" / "first.png"), (Size{9, 6}));
  // The source was last.bmp: its extension is replaced by that of the output format, not added to.
  EXPECT_EQ(picture_size(dir_ / "out" / "last.png"), (Size{4, 8}));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "broken.png"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "missing.png"));
}

TEST_F(ConvertCli, ABatchOfGoodSourcesIsSilent) {
  const std::string a = picture("a.png", 9, 6);
  const std::string b = picture("b.png", 6, 9);
  fs::create_directory(dir_ / "out");
  // At 200 percent 9 x 6 becomes 18 x 12. Unlike --fit, a percentage may enlarge.
  const Result r = run({"-f", "iff", "-p", "200", "--output-dir", path("out"), a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(picture_size(dir_ / "out" / "a.iff"), (Size{18, 12}));
  EXPECT_EQ(picture_size(dir_ / "out" / "b.iff"), (Size{12, 18}));
}

TEST_F(ConvertCli, TwoSourcesOfOneNameDoNotOverwriteEachOther) {
  fs::create_directories(dir_ / "x");
  fs::create_directories(dir_ / "out");
  const std::string a = picture("pic.png", 9, 6);
  const std::string b = picture("x/pic.bmp", 4, 4);
  // Both sources lead to out/pic.png. -y permits replacing files from before the run, but not a
  // picture the same run has written.
  const Result r = run({"-y", "-f", "png", "--output-dir", path("out"), a, b});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(b), std::string::npos) << lines[0];
  // The second source is 4 x 4, so this size shows that the first one won.
  EXPECT_EQ(picture_size(dir_ / "out" / "pic.png"), (Size{9, 6}));
}

TEST_F(ConvertCli, ADestinationInAMissingDirectoryFails) {
  const std::string source = picture("src.png", 7, 5);
  // One turn for each of four formats, since a writer could fail in its own way when its file
  // cannot be opened.
  for (const std::string format : {"png", "jpeg", "iff", "html"}) {
    const std::string destination = path("no/such/dir/out." + format);
    const Result r = run({"-f", format, source, destination});
    EXPECT_EQ(r.status, 1) << format;
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(source), std::string::npos) << lines[0];
    // Checks the topmost missing folder, so not even a part of the path may have been made.
    EXPECT_FALSE(fs::exists(dir_ / "no"));
  }
  // The output folder itself is not made either. This is a failed conversion with status 1 and not
  // a usage error.
  const Result batch = run({"-f", "png", source, "--output-dir", path("nowhere")});
  EXPECT_EQ(batch.status, 1);
  EXPECT_EQ(lines_of(batch.err).size(), 1u) << batch.err;
}

TEST_F(ConvertCli, UsageErrorsExitTwoWithAHint) {
  const std::string source = picture("src.png", 7, 5);
  const std::string out = path("out.png");
  // Grouped roughly by cause: unknown or incomplete options, values that are not numbers or out of
  // range, unknown formats, wrong numbers of paths, and options that exclude one another. The
  // cases share one destination, which must still be missing after each.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", source, out},
      {"-Z", source, out},
      {source, out, "-W"},
      {source, out, "--output-dir"},
      {"-W", "abc", source, out},
      {"-W", "12.5", source, out},
      {"-q", "", source, out},
      {"-W", "0", source, out},
      {"-W", "100000", source, out},
      {"-H", "-1", source, out},
      {"-p", "1001", source, out},
      {"-q", "101", source, out},
      {"-s", "-1", source, out},
      {"-W", "99999999999999999999", source, out},
      {"-p", "50", "-W", "10", source, out},
      {"-f", "gif", source, out},
      {"-Q", "best", source, out},
      {source, path("out.bmp")},
      {source, out, "--output-dir", path(".")},
      {source},
      {},
      {source, out, out},
      {"--skip-existing", "-y", source, out},
      {"--fit", "100x100", "-W", "50", source, out},
      {"--fit", "100x100", "-H", "50", source, out},
      {"--fit", "100x100", "-p", "50", source, out},
      {"--fit", "100", source, out},
      {"--fit", "x100", source, out},
      {"--fit", "100x", source, out},
      {"--fit", "0x100", source, out},
      {"--fit", "100x-5", source, out},
      {"--fit", "100x100x3", source, out},
      {source, "-"},
      {"-f", "png", source, source, "-"},
      {"-f", "png", source, "--output-dir", "-"},
      {"-f", "png", "-", "-", "--output-dir", path(".")},
      {"-j", "0", source, out},
      {"--jobs", "many", source, out},
      {"-j", "", source, out},
      {"-r", path("."), out},
      {"--keep-time", "-", out},
      {"--lossless", source, path("out.jpg")},
      {"--lossless", "-f", "iff", source, out},
      {"--lossless", source, path("out.html")},
  };
  for (const std::vector<std::string>& args : cases) {
    const Result r = run(args);
    SCOPED_TRACE(testing::PrintToString(args));
    // Status 2 is kept for wrong usage, so a caller can tell it from a picture that failed, which
    // is 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = lines_of(r.err);
    // Exactly two lines: what is wrong, and then where to find help.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("picarello-convert: ")) << lines[0];
    EXPECT_NE(lines[1].find("--help"), std::string::npos) << lines[1];
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(path("out.bmp")));
  }
}

TEST_F(ConvertCli, HelpAndVersion) {
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Help that was asked for goes to standard output and succeeds, while the hint after an error
  // goes to standard error.
  EXPECT_TRUE(help.out.starts_with("Usage: picarello-convert [OPTIONS] SOURCE DESTINATION"));
  EXPECT_NE(help.out.find("--output-dir DIR"), std::string::npos);
  EXPECT_EQ(run({"-h"}).out, help.out);

  const Result version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "picarello-convert 1.0\n");
}

// With standard error on a terminal and several sources, a progress count shows and is
// cleared; with one source, nothing.
TEST_F(ConvertCli, ProgressOnlyOnATerminalForSeveralSources) {
  const std::string a = picture("a.png", 5, 5);
  const std::string b = picture("b.png", 5, 5);
  fs::create_directory(dir_ / "out");
  // Runs the program with a pseudo-terminal as its standard error and returns what was shown
  // there. The program's status comes back through the pointer.
  auto on_terminal = [&](const std::vector<std::string>& args, int* status) {
    int master = -1, slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    *status = run_convert(dir_, args, slave).status;
    // Has to be closed before the loop: as long as this process held the terminal side open, the
    // last read would wait for more instead of ending.
    close(slave);
    std::string text;
    char buffer[4096];
    // Once nobody has the other side open, Linux reports an error here and not an end of file, so
    // the loop stops at 0 and at -1 alike.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    return text;
  };
  int status = -1;
  const std::string shown = on_terminal({"-f", "png", "--output-dir", path("out"), a, b}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("1/2"), std::string::npos) << testing::PrintToString(shown);
  // The last thing written is the return to the line's start and its erasure, so the prompt comes
  // back on an empty line.
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << testing::PrintToString(shown);
  // Without a line break each count overwrites the one before it.
  EXPECT_EQ(shown.find('\n'), std::string::npos) << testing::PrintToString(shown);

  EXPECT_EQ(on_terminal({"-y", a, path("one.png")}, &status), "");
  EXPECT_EQ(status, 0);
}

// Ctrl-C stops a batch: a picture already written stays, the one being written is cut off
// between rows, the rest are not started, and the program exits with 130. The second
// destination is a FIFO: the program blocks writing a page larger than the pipe holds until
// the test reads it, so the interrupt is sure to come in mid-picture.
TEST_F(ConvertCli, AnInterruptStopsTheBatchCleanly) {
  const std::string done = picture("done.png", 9, 6);
  const std::string first = picture("first.png", 200, 150);
  const std::string last = picture("last.png", 9, 6);
  fs::create_directory(dir_ / "out");
  const std::string fifo = path("out/first.html");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer that has not been started yet. With a
  // reader in place, the program's own open for writing does not have to wait.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  // One job at a time fixes the order, so done.html is complete before the FIFO is reached and
  // last.png has not begun. -y is needed because the FIFO counts as an existing destination.
  const pid_t pid = start_convert(
      dir_, {"-j1", "-y", "-f", "html", "--output-dir", path("out"), done, first, last});
  pollfd writing{fd, POLLIN, 0};
  // Bytes waiting in the FIFO prove that the program is in the middle of the second picture. The
  // limit of 10 seconds keeps a broken run from hanging the test.
  EXPECT_EQ(poll(&writing, 1, 10000), 1) << "the program never wrote into the FIFO";
  EXPECT_EQ(kill(pid, SIGINT), 0);
  // Clears O_NONBLOCK, so that the reads below wait for data. Otherwise a moment with an empty
  // pipe would look like the end.
  fcntl(fd, F_SETFL, 0);
  std::string page;
  char buffer[65536];
  // Drained before the program is waited for, as a writer stuck on a full pipe might not get to
  // its end.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) page.append(buffer, static_cast<std::size_t>(n));
  close(fd);

  const Result r = finish_convert(dir_, pid);
  // By the shell's convention, 128 plus the signal's number, which is 2 for SIGINT.
  EXPECT_EQ(r.status, 130);
  // The two are the picture that was cut off and the one not started.
  EXPECT_EQ(r.err, "picarello-convert: interrupted; 2 of 3 not converted\n");
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_ / "out")) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  // first.html is the FIFO made by the test; last.html must be missing, and so must any temporary.
  EXPECT_EQ(names, (std::vector<std::string>{"done.html", "first.html"}));
  EXPECT_EQ(picture_size(dir_ / "out" / "done.html"), (Size{9, 6}));
  // A FIFO cannot be put back as it was: its reader got the rows written before the stop.
  EXPECT_EQ(page.find("</html>"), std::string::npos);
}

TEST_F(ConvertCli, ASourceThatIsNotAFileIsRefusedAtOnce) {
  const std::string fifo = path("pipe.png");
  // Nobody ever writes into this FIFO, so a program that simply opened it for reading would wait
  // without end. /dev/zero is the opposite case, as its data has no end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.png");
  const struct {
    std::string source;
    const char* why;
  } cases[] = {
      {fifo, "Is a FIFO"},
      {"/dev/zero", "Is a device"},
      {path("folder.png"), "Is a directory"},
  };
  for (const auto& c : cases) {
    const Result r = run_convert(dir_, {c.source, path("out.png")});
    EXPECT_EQ(r.status, 1) << c.source;
    // The whole of standard error is compared, so the reason must match word for word and nothing
    // may follow it.
    EXPECT_EQ(r.err, "picarello-convert: " + c.source + ": cannot load: cannot read file: " + c.why + "\n");
    EXPECT_FALSE(fs::exists(path("out.png")));
  }
}

TEST_F(ConvertCli, AFolderAsDestinationIsNamedAndNotAskedAbout) {
  const std::string source = picture("in.png", 7, 5);
  fs::create_directory(dir_ / "pictures");
  const Result r = run_convert(dir_, {"-f", "png", source, path("pictures")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "picarello-convert: " + source + ": " + path("pictures") + " is a folder\n");
  // The picture is not put inside the folder either: a single destination is a file's name, and a
  // folder for outputs needs --output-dir.
  EXPECT_TRUE(fs::is_empty(dir_ / "pictures"));
}

// Noise, so that encoding it takes long enough to be caught in the middle.
QImage noise_picture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // A fixed start gives the same noise on each run, so the test's timing does not depend on chance
  // content.
  uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    // Format_RGB32 stores each pixel as one 32-bit value, 0xffRRGGBB, so a row can be filled
    // directly, which is much faster than setPixel for 12 million pixels.
    auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      // A linear congruential generator; the unsigned product wraps at 32 bits, which is part of
      // the method.
      state = state * 1664525u + 1013904223u;
      // The shift drops the low 8 bits, which repeat soonest in such a generator, and the top byte
      // is set to opaque.
      line[x] = 0xFF000000u | (state >> 8);
    }
  }
  return image;
}

// A signal in the middle of writing a large picture stops at once: the temporary is
// removed, the destination keeps its old bytes, and the exit status is 128 + the signal.
TEST_F(ConvertCli, ASignalMidPictureLeavesNoTemporaryAndTheOldFile) {
  const std::string source = path("large.png");
  // For PNG, Qt takes a quality of 100 as the least compression, so saving this source does not
  // take long.
  ASSERT_TRUE(noise_picture(4000, 3000).save(QString::fromStdString(source), "PNG", 100));
  fs::create_directory(dir_ / "out");
  const std::string destination = path("out/large.png");
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    // Written anew for each signal, so a destination replaced in one turn cannot affect the next.
    write_file(destination, "precious");
    const pid_t pid = start_convert(dir_, {"-y", source, destination});
    // The writer's temporary stands beside the destination while rows are written.
    bool seen = false;
    int status = 0;
    // Up to 20000 looks with half a millisecond between them, so at least 10 seconds before giving
    // up.
    for (int i = 0; i < 20000 && !seen; ++i) {
      for (const fs::directory_entry& entry : fs::directory_iterator(dir_ / "out")) {
        // The folder holds only the destination at first, so any other name is the temporary.
        seen = seen || entry.path().filename() != "large.png";
      }
      if (!seen) {
        // Does not wait: it returns the pid only if the program is already finished. Then no
        // signal may be sent, as the pid has been reaped and could belong to another process.
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        usleep(500);
      }
    }
    ASSERT_TRUE(seen) << "the program ended before its temporary was seen";
    ASSERT_EQ(kill(pid, signal_number), 0);
    const Result r = finish_convert(dir_, pid);
    // 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(r.status, 128 + signal_number) << r.err;
    // A plain truth check, so that a failure does not print the megabytes of a finished picture.
    EXPECT_TRUE(read_file(destination) == "precious") << "the destination was replaced";
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_ / "out")) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"large.png"});
  }
}

TEST_F(ConvertCli, ADryRunWritesNothingAndListsWhatWouldHappen) {
  const std::string a = picture("a.png", 640, 480);
  const std::string b = picture("b.png", 30, 20);
  const std::string bad = path("bad.png");
  write_file(bad, "\x89PNG\r\n\x1a\nbroken");
  fs::create_directory(dir_ / "out");

  // The box shrinks 640 x 480 to 100 x 75 and leaves 30 x 20 as it is. The list goes to standard
  // output, one line per source in the order of the arguments.
  const Result r = run({"-n", "-f", "jpeg", "--fit", "100x100", a, b, "--output-dir", path("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, a + " -> " + path("out/a.jpg") + ": JPEG, 100 x 75\n" + b + " -> " +
                       path("out/b.jpg") + ": JPEG, 30 x 20\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));

  // What the real run would refuse or fail on makes the exit status 1, still writing nothing.
  write_file(path("out/b.jpg"), "old");
  // out/b.jpg exists by now, but this run aims at b.png, so its line says nothing about an
  // existing file. For b, 320 x 213 is requested and fitted to 30 / (20 / 213) = 319 wide.
  const Result refused = run({"--dry-run", "-f", "png", "-W", "320", a, b, bad, "--output-dir",
                              path("out")});
  // Written after the run above and before the three below, which need an existing destination.
  write_file(path("out/b.png"), "old");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, a + " -> " + path("out/a.png") + ": PNG, 320 x 240\n" + b + " -> " +
                             path("out/b.png") + ": PNG, 319 x 213\n");
  const std::vector<std::string> lines = lines_of(refused.err);
  ASSERT_EQ(lines.size(), 1u) << refused.err;
  // A source that cannot be loaded is reported as in a real run and gets no line in the list.
  EXPECT_NE(lines[0].find(bad + ": cannot load"), std::string::npos) << lines[0];

  // Takes the options by value and adds the same source and destination to each, so the three runs
  // differ in one option.
  const auto listing = [&](std::vector<std::string> options) {
    options.insert(options.end(), {"-n", b, path("out/b.png")});
    return run(options);
  };
  const Result exists = listing({});
  // Status 1 because a real run would refuse; with -y or --skip-existing it would not, so those
  // two give 0.
  EXPECT_EQ(exists.status, 1);
  EXPECT_EQ(exists.out, b + " -> " + path("out/b.png") + ": PNG, 30 x 20, exists, refused\n");
  const Result replaces = listing({"-y"});
  EXPECT_EQ(replaces.status, 0);
  EXPECT_EQ(replaces.out, b + " -> " + path("out/b.png") + ": PNG, 30 x 20, replaces\n");
  const Result skipped = listing({"--skip-existing"});
  EXPECT_EQ(skipped.status, 0);
  EXPECT_EQ(skipped.out, b + " -> " + path("out/b.png") + ": PNG, 30 x 20, exists, skipped\n");
  EXPECT_EQ(read_file(path("out/b.png")), "old");
  EXPECT_EQ(read_file(path("out/b.jpg")), "old");
  // The second run listed this file with its size, yet it must not exist.
  EXPECT_FALSE(fs::exists(path("out/a.png")));

  // A folder that is not there fails the real run, and so the dry run, with the same line.
  const Result real = run({"-f", "png", a, "--output-dir", path("nowhere")});
  const Result dry = run({"-n", "-f", "png", a, "--output-dir", path("nowhere")});
  EXPECT_EQ(real.status, 1);
  EXPECT_EQ(dry.status, 1);
  // Comparing the two runs with each other keeps the dry run's message tied to the real one,
  // whatever its wording.
  EXPECT_EQ(dry.err, real.err);
  EXPECT_EQ(dry.out, "");
}

// A folder is walked: pictures by content, whatever their names, keep their place below
// the output folder; other files are passed over in silence; links to folders are not
// followed, so a loop does not hang the walk.
TEST_F(ConvertCli, ARecursiveRunKeepsTheFoldersStructure) {
  fs::create_directories(dir_ / "photos" / "2024" / "summer");
  fs::create_directories(dir_ / "photos" / "empty");
  picture("photos/top.png", 8, 6);
  // A real PNG without an extension has to be found, while fake.png below has the right name and
  // the wrong content and has to be passed over.
  picture("photos/2024/no-extension", 5, 4);
  picture("photos/2024/summer/beach.bmp", 6, 3);
  write_file(path("photos/notes.txt"), "not a picture\n");
  write_file(path("photos/2024/fake.png"), "neither is this one");
  // The target is relative to the link's own folder, 2024, so it leads back up to photos and
  // closes a loop.
  fs::create_directory_symlink("..", dir_ / "photos" / "2024" / "loop");
  // A link to a file is followed, unlike one to a folder, so link.png counts as a fourth picture.
  fs::create_symlink(path("photos/top.png"), dir_ / "photos" / "link.png");
  fs::create_directory(dir_ / "out");

  const Result r = run({"-r", "-f", "png", path("photos"), "--output-dir", path("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Files that are not pictures are neither converted nor mentioned, and they do not affect the
  // status. Naming such a file as a source would be an error.
  EXPECT_EQ(r.out + r.err, "");
  std::vector<std::string> written;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_ / "out")) {
    if (e.is_regular_file()) written.push_back(fs::relative(e.path(), dir_ / "out").string());
  }
  // The order in which a folder is listed is not fixed, so the names are sorted before they are
  // compared.
  std::ranges::sort(written);
  EXPECT_EQ(written, (std::vector<std::string>{"2024/no-extension.png", "2024/summer/beach.png",
                                                "link.png", "top.png"}));
  EXPECT_EQ(picture_size(dir_ / "out" / "2024" / "summer" / "beach.png"), (Size{6, 3}));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "empty")) << "folders are made for pictures only";

  // The same rules for existing files below: refused without -y, then left alone.
  write_file(path("out/top.png"), "old");
  const Result again = run({"-r", "-f", "png", path("photos"), "--output-dir", path("out")});
  EXPECT_EQ(again.status, 1);
  // All four outputs are there from the first run, so each is refused with a line of its own, not
  // just the one overwritten with "old".
  EXPECT_EQ(lines_of(again.err).size(), 4u) << again.err;
  EXPECT_EQ(read_file(path("out/top.png")), "old");
  const Result skipping =
      run({"-r", "--skip-existing", "-f", "png", path("photos"), "--output-dir", path("out")});
  EXPECT_EQ(skipping.status, 0) << skipping.err;
  EXPECT_EQ(skipping.err, "");
  EXPECT_EQ(read_file(path("out/top.png")), "old");
  // An output folder inside the walked one is not walked: its pictures are outputs.
  fs::create_directory(dir_ / "photos" / "small");
  // The output folder lies inside the source folder. The first run fills it, and the second shows
  // whether those outputs are taken for sources.
  const std::vector<std::string> inside = {"-r", "-f", "jpeg", path("photos"), "--output-dir",
                                           path("photos/small")};
  ASSERT_EQ(run(inside).status, 0);
  std::vector<std::string> twice = inside;
  twice.push_back("-n");
  // Without -y the four existing outputs would be listed as refused and the status would be 1.
  twice.push_back("-y");
  const Result listing = run(twice);
  EXPECT_EQ(listing.status, 0) << listing.err;
  const std::vector<std::string> listed = lines_of(listing.out);
  // Four again and not eight, so the pictures in small were left out of the walk.
  EXPECT_EQ(listed.size(), 4u) << listing.out;
  for (const std::string& line : listed) {
    // Looks only at the part before the arrow, since each destination lies in small and would
    // match.
    EXPECT_EQ(line.substr(0, line.find(" -> ")).find("small"), std::string::npos) << line;
  }
}

TEST_F(ConvertCli, SkipExistingLeavesAFileAloneWithoutAnError) {
  const std::string a = picture("a.png", 7, 5);
  const std::string b = picture("b.png", 5, 7);
  fs::create_directory(dir_ / "out");
  // Not a picture, so any writing to it would show in its bytes.
  write_file(path("out/a.iff"), "old");
  const Result r = run({"--skip-existing", "-f", "iff", a, b, "--output-dir", path("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file(path("out/a.iff")), "old");
  EXPECT_EQ(picture_size(dir_ / "out" / "b.iff"), (Size{5, 7}));

  // A failure elsewhere still counts.
  const Result bad = run({"--skip-existing", a, path("missing.png"), "--output-dir", path("out"),
                          "-f", "iff"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(lines_of(bad.err).size(), 1u) << bad.err;
}

// --fit fits each picture within the box in its own proportions and never enlarges one.
TEST_F(ConvertCli, FitShrinksIntoTheBoxAndNeverEnlarges) {
  struct Case {
    int source_width, source_height;
    std::string box;
    Size written;
  };
  // The side with the larger ratio decides. 300 x 100 is divided by 3 and gives 100 x 33; 90 x 200
  // is divided by 2 and gives 45 x 100; 50 x 40 already fits and is left alone. The capital X is
  // accepted too.
  const Case cases[] = {
      {640, 480, "100x100", {100, 75}},   {480, 640, "100x100", {75, 100}},
      {300, 100, "100X100", {100, 33}},   {50, 40, "100x100", {50, 40}},
      {100, 100, "100x100", {100, 100}},  {120, 40, "100x100", {100, 33}},
      {90, 200, "100x100", {45, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source_width << "x" << c.source_height << " " << c.box);
    const std::string source = picture("src.png", c.source_width, c.source_height);
    const Result r = run({"-y", "--fit", c.box, source, path("out.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(picture_size(path("out.png")), c.written);
  }
}

TEST_F(ConvertCli, KeepTimeGivesTheDestinationTheSourcesTime) {
  const std::string source = picture("src.png", 7, 5);
  // The first entry is the access time and the second the modification time. They differ, so
  // taking the wrong one of the two would be noticed.
  const struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  for (const std::string format : {"png", "jpeg", "iff", "html"}) {
    const std::string destination = path("out." + format);
    ASSERT_EQ(run({"--keep-time", "-f", format, source, destination}).status, 0) << format;
    struct stat st {};
    ASSERT_EQ(stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << format;
    // The nanoseconds are checked as well, as a copy in whole seconds would lose them.
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << format;
  }
  ASSERT_EQ(run({source, path("now.png")}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(path("now.png").c_str(), &st), 0);
  // The control: if outputs took the source's time without being asked, the loop above would prove
  // nothing about the option.
  EXPECT_GT(st.st_mtim.tv_sec, 1600000000) << "without the option the file is new";
}

// Runs the program with standard input from a file and standard output into a pipe whose
// reader keeps (or, with close_reader, drops) what comes.
Result run_piped(const fs::path& dir, const std::vector<std::string>& args,
                 const std::string& input, std::string* output, bool close_reader = false) {
  const fs::path in = dir / ".stdin", err = dir / ".stderr";
  // Input comes from a file and not a second pipe, so the test never has to write and read at the
  // same time.
  write_file(in, input);
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  // Closed before the fork, so that neither process holds a reader and the program's first write
  // to the pipe fails.
  if (close_reader) close(pipe_fds[0]);
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  std::string program = PICARELLO_CONVERT_BIN;
  argv.push_back(program.data());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open(in.c_str(), O_RDONLY);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(i, STDIN_FILENO);
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    // If the child kept this end, the program would be a reader of its own output and would not
    // notice that the real one had gone.
    if (!close_reader) close(pipe_fds[0]);
    close(pipe_fds[1]);
    // As a shell leaves it: the program itself must keep SIGPIPE from killing it.
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read loop would never see the end of the
  // data.
  close(pipe_fds[1]);
  // Read to the end before waiting: with a full pipe and nobody reading, the program would block
  // and waitpid would never return.
  if (!close_reader) {
    char buffer[65536];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
      // Adds to the caller's string without clearing it, so a string that is used again holds the
      // output of all its runs.
      output->append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  Result result;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  // Only standard error is stored in the result; standard output has already gone to the caller's
  // string or been dropped.
  result.err = read_file(err);
  fs::remove(in);
  fs::remove(err);
  return result;
}

TEST_F(ConvertCli, APicturePipesThroughStandardInputAndOutput) {
  const std::string source = picture("src.png", 64, 48);
  // The child inherits this, so its temporaries land in the test's folder, where the loop at the
  // end can look for them. It is a setting of the whole test process and is therefore taken back
  // at the end.
  setenv("TMPDIR", dir_.c_str(), 1);
  std::string output;
  // The first dash is standard input and the second standard output. With no name to go by, the
  // format has to come from -f.
  const Result r = run_piped(dir_, {"-f", "png", "-W", "32", "-", "-"}, read_file(source), &output);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  QImage piped;
  ASSERT_TRUE(piped.loadFromData(reinterpret_cast<const uchar*>(output.data()),
                                 static_cast<int>(output.size()), "PNG"));
  EXPECT_EQ(piped.size(), QSize(32, 24));
  // The same bytes as a run between files.
  ASSERT_EQ(run({"-W", "32", source, path("file.png")}).status, 0);
  EXPECT_EQ(output, read_file(path("file.png")));

  // Standard input into a file, standard output from a file, and a batch with '-' in it.
  std::string none;
  EXPECT_EQ(run_piped(dir_, {"-", path("from-stdin.jpg")}, read_file(source), &none).status, 0);
  EXPECT_EQ(file_kind(path("from-stdin.jpg")), Kind::Jpeg);
  // When the picture goes to a file, nothing may appear on standard output.
  EXPECT_EQ(none, "");
  std::string html;
  EXPECT_EQ(run_piped(dir_, {"-f", "html", source, "-"}, "", &html).status, 0);
  EXPECT_NE(html.find("<table"), std::string::npos);
  fs::create_directory(dir_ / "out");
  EXPECT_EQ(run_piped(dir_, {"-f", "iff", "-", source, "--output-dir", path("out")},
                      read_file(source), &none).status, 0);
  // A batch needs a name for each output, and standard input has none of its own, so it is called
  // stdin.
  EXPECT_EQ(picture_size(dir_ / "out" / "stdin.iff"), (Size{64, 48}));

  // Not a picture on standard input: one line, exit 1, nothing on standard output.
  std::string nothing;
  const Result bad = run_piped(dir_, {"-f", "png", "-", "-"}, "no picture here", &nothing);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(lines_of(bad.err).size(), 1u) << bad.err;
  // A reader downstream must get no partial data from a failed conversion.
  EXPECT_EQ(nothing, "");

  // Every temporary of the way through standard output is gone.
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("picarello")) << e.path();
  }
  unsetenv("TMPDIR");
}

// A reader that went away is a failed write, not a death by SIGPIPE; the temporary goes.
TEST_F(ConvertCli, AClosedStandardOutputFailsTheConversion) {
  const std::string source = picture("src.png", 200, 150);
  setenv("TMPDIR", dir_.c_str(), 1);
  std::string output;
  // The final argument closes the reading end before the program starts, so the output string
  // stays empty.
  const Result r = run_piped(dir_, {"-f", "html", source, "-"}, "", &output, true);
  // A death by SIGPIPE would show as -1, as run_piped records normal exits only.
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("standard output"), std::string::npos) << lines[0];
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("picarello")) << e.path();
  }
  unsetenv("TMPDIR");
}

// Several pictures at once write the same bytes and say the same things, in the same order,
// as one after another, with every other option.
TEST_F(ConvertCli, AnyNumberOfJobsGivesTheSameResults) {
  fs::create_directories(dir_ / "src" / "deeper");
  // The sizes differ widely, so with several jobs the pictures finish in another order than they
  // start, while the output still has to follow the arguments.
  const std::vector<std::pair<std::string, Size>> sources = {
      {"src/a.png", {640, 480}}, {"src/b.png", {31, 77}},  {"src/c.bmp", {200, 200}},
      {"src/deeper/d", {90, 40}}, {"src/e.png", {1, 300}}, {"src/f.png", {333, 222}},
      {"src/g.png", {64, 64}},   {"src/h.png", {500, 20}}, {"src/i.png", {48, 36}},
      // Large enough for the PNG writer's bands, whose thread count follows -j.
      {"src/large.png", {1200, 700}},
  };
  for (const auto& [name, size] : sources) picture(name, size.width, size.height);
  write_file(path("src/broken.png"), "\x89PNG\r\n\x1a\nbroken");
  // libjxl's decodes silence standard error while they run; no other line may get lost.
  for (const std::string name : {"rgb.jxl", "lossy.jxl", "rgba.jxl"}) {
    fs::copy_file(fs::path(PICARELLO_SOURCE_DIR) / "tests" / "picture" / "data" / name,
                  dir_ / "src" / name);
  }
  // Gives one source an old modification time that the keep-time case can find again in its
  // output.
  const struct timespec times[2] = {{1500000000, 1}, {1600000000, 2}};
  utimensat(AT_FDCWD, path("src/b.png").c_str(), times, 0);

  // The paths are listed in a fixed order with the two failing ones last. They are used when a
  // case does not walk the folder.
  std::vector<std::string> named;
  for (const auto& entry : sources) named.push_back(path(entry.first));
  for (const std::string name : {"rgb.jxl", "lossy.jxl", "rgba.jxl"}) named.push_back(path("src/" + name));
  named.push_back(path("src/broken.png"));
  named.push_back(path("src/missing.png"));

  struct Case {
    std::string name;
    std::vector<std::string> options;
    bool walk;  // the folder instead of the named files
    std::vector<std::string> existing;  // files in out/ before the run
  };
  // The names in the last column must be outputs of the case, so that refusing, replacing and
  // skipping are met. At 30 percent the 1 x 300 source comes out 0 wide, so that failure is
  // compared too.
  const std::vector<Case> cases = {
      {"plain", {"-f", "png"}, false, {}},
      {"fit and jpeg", {"-f", "jpeg", "-q", "70", "--fit", "100x60"}, false, {}},
      {"percent, figures, iff", {"-f", "iff", "-p", "30", "-Q", "figures"}, false, {}},
      {"refused", {"-f", "png", "-W", "50"}, false, {"c.png", "g.png"}},
      {"overwrite", {"-f", "png", "-y", "-H", "21"}, false, {"c.png", "g.png"}},
      {"skip existing", {"-f", "html", "-W", "12", "--skip-existing"}, false, {"c.html"}},
      {"keep time", {"-f", "png", "--keep-time", "-Q", "poor", "-p", "50"}, false, {}},
      {"recursive", {"-r", "-f", "png", "--fit", "64x64"}, true, {"a.png"}},
      {"dry run", {"-n", "-r", "-f", "jpeg", "-W", "40"}, true, {"deeper/d.jpg"}},
  };
  // Everything a run leaves behind that can be seen from outside. Two runs count as equal when all
  // five fields agree.
  struct Outcome {
    int status;
    std::string out, err;
    std::map<std::string, std::string> files;
    std::map<std::string, int64_t> times;
  };
  for (const Case& c : cases) {
    std::optional<Outcome> first;
    // The run with one job comes first and is the reference for those with 3 and 8.
    for (const std::string jobs : {"1", "3", "8"}) {
      SCOPED_TRACE(c.name + " -j" + jobs);
      // Each run starts from the same state; outputs left from the run before would be refused or
      // skipped and change the result.
      fs::remove_all(dir_ / "out");
      fs::create_directories(dir_ / "out" / "deeper");
      for (const std::string& name : c.existing) write_file(dir_ / "out" / name, "old");
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"-j", jobs, "--output-dir", path("out")});
      if (c.walk) {
        args.push_back(path("src"));
      } else {
        args.insert(args.end(), named.begin(), named.end());
      }
      const Result r = run(args);
      Outcome o{r.status, r.out, r.err, {}, {}};
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_ / "out")) {
        if (!e.is_regular_file()) continue;
        const std::string name = fs::relative(e.path(), dir_ / "out").string();
        o.files[name] = read_file(e.path());
        struct stat st {};
        stat(e.path().c_str(), &st);
        // Files just written have the current time, which differs from run to run, so only times
        // before the cutoff are kept. Those were copied from a source. Seconds and nanoseconds are
        // joined into one number.
        if (st.st_mtim.tv_sec < 1700000000) o.times[name] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      }
      if (!first) {
        // Guards against comparing nothing with nothing. In the dry run it is the file placed
        // beforehand that fills the map.
        EXPECT_FALSE(o.files.empty());
        first = o;
        continue;
      }
      EXPECT_EQ(o.status, first->status);
      EXPECT_EQ(o.out, first->out);
      EXPECT_EQ(o.err, first->err);
      EXPECT_EQ(o.times, first->times);
      // Equal counts together with each reference name being present mean that both runs left the
      // same set of files.
      EXPECT_EQ(o.files.size(), first->files.size());
      for (const auto& [name, bytes] : first->files) {
        EXPECT_TRUE(o.files.contains(name) && o.files.at(name) == bytes) << name;
      }
    }
  }
}

// Started with 0, 1 or 2 closed (a service, `2>&-`), the program's own files must not take
// those numbers: whatever is printed, or done to the standard streams, would land in them.
TEST_F(ConvertCli, ClosedStandardStreamsLeaveEveryOutputWhole) {
  fs::create_directories(dir_ / "src");
  // Eight jobs have many files open at once, which makes it likely that a freed low number is
  // handed out while something is printed.
  std::vector<std::string> args = {"-f", "png", "-j", "8", "--output-dir", path("out")};
  for (int i = 0; i < 4; ++i) {
    for (const std::string name : {"rgb.jxl", "lossy.jxl", "rgba.jxl"}) {
      const fs::path copy = dir_ / "src" / (std::to_string(i) + name);
      fs::copy_file(fs::path(PICARELLO_SOURCE_DIR) / "tests" / "picture" / "data" / name, copy);
      args.push_back(copy.string());
    }
    args.push_back(picture("src/" + std::to_string(i) + ".png", 400 + i, 300));
  }
  // A broken source, so that a line is printed too.
  write_file(path("src/broken.png"), "\x89PNG\r\n\x1a\nbroken");
  args.push_back(path("src/broken.png"));
  // A program that treated an output as a standard stream, or the reverse, could change the mode
  // or owner of /dev/null, so both are noted here and compared at the end.
  struct stat null_before {};
  ASSERT_EQ(stat("/dev/null", &null_before), 0);

  const auto outputs = [&] {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_ / "out")) {
      files[e.path().filename().string()] = read_file(e.path());
    }
    return files;
  };
  fs::create_directories(dir_ / "out");
  // A run with all three streams open gives the bytes that the others must match.
  const Result reference = run(args);
  EXPECT_EQ(reference.status, 1) << reference.err;
  const std::map<std::string, std::string> expected = outputs();
  // Four rounds of three JPEG XL files and one PNG; the broken source adds none.
  ASSERT_EQ(expected.size(), 16u);

  std::vector<char*> argv;
  std::string program = PICARELLO_CONVERT_BIN;
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Repeated because the outcome can depend on how the threads happen to interleave. The remainder
  // takes 0, 1 and 2 in turn.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int closed = attempt % 3;
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed, try " + std::to_string(attempt));
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    const pid_t pid = fork();
    if (pid == 0) {
      const int log = open(path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      // The spare number is given back, so that no descriptor beyond the standard ones is passed
      // on from here.
      close(log);
      // Done last, just before execv: POSIX hands out the lowest free number, so any open in
      // between would take this one again.
      close(closed);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The broken source still makes the status 1; a closed stream must neither hide that nor add
    // another failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::map<std::string, std::string> got = outputs();
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
      EXPECT_TRUE(got.contains(name) && got.at(name) == bytes) << name;
    }
  }
  struct stat null_after {};
  ASSERT_EQ(stat("/dev/null", &null_after), 0);
  EXPECT_EQ(null_after.st_mode, null_before.st_mode);
  EXPECT_EQ(null_after.st_uid, null_before.st_uid);
  // Should it have been changed, it is put back for the rest of the machine.
  if (null_after.st_mode != null_before.st_mode) chmod("/dev/null", null_before.st_mode & 07777);
}

// A name's bytes never steer the terminal: each refusal is one line, with the name escaped,
// and the dry run's lines too.
TEST_F(ConvertCli, HostileNamesGiveOneEscapedLineEach) {
  // The fourth name is written as two literals because a hex escape takes in all hex digits that
  // follow, and the 2 would otherwise become part of it.
  const std::vector<std::string> names = {"two\nlines.png", "title\x1b]0;owned\a.png",
                                          "clear\x1b[2J.png", "c1\xc2\x9b" "2J.png", "latin1\xe4.png"};
  std::vector<std::string> args = {"-f", "png", "--output-dir", path("out")};
  for (const std::string& name : names) {
    // The content makes each source fail, so each name has to appear in an error line.
    write_file(path(name), "not a picture");
    args.push_back(path(name));
  }
  fs::create_directories(dir_ / "out");
  const Result r = run(args);
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = lines_of(r.err);
  // A raw line break from the first name would make this six lines instead of five.
  ASSERT_EQ(lines.size(), names.size()) << r.err;
  const auto has_control = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      // Where char is signed, bytes from 0x80 up are negative and would count as smaller than
      // 0x20, so plain UTF-8 text would be taken for control characters.
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
  };
  EXPECT_NE(lines[0].find("two\\nlines.png"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("title\\e]0;owned\\a.png"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("c1\\302\\2332J.png"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("latin1\\344.png"), std::string::npos) << lines[4];
  for (const std::string& line : lines) EXPECT_FALSE(has_control(line)) << line;
  // Searched for separately, since both bytes lie above 0x7f and has_control lets them pass.
  EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);

  const std::string source = picture("dry\nrun\x1b[31m.png", 8, 6);
  // The destination's name has a line break too, so both sides of the arrow are checked.
  const Result dry = run({"-n", "-f", "png", source, path("out/x\ny.png")});
  EXPECT_EQ(dry.status, 0) << dry.err;
  const std::vector<std::string> listed = lines_of(dry.out);
  ASSERT_EQ(listed.size(), 1u) << dry.out;
  EXPECT_NE(listed[0].find("dry\\nrun\\e[31m.png -> "), std::string::npos) << listed[0];
  EXPECT_NE(listed[0].find("x\\ny.png"), std::string::npos) << listed[0];
  EXPECT_FALSE(has_control(listed[0])) << listed[0];
}

// Runs the program as the user uid (setpriv), or as this one for uid 0.
Result run_as(const fs::path& dir, uid_t uid, const std::vector<std::string>& args) {
  if (uid == 0) return run_convert(dir, args);
  const pid_t pid = fork();
  if (pid == 0) {
    // Opened before the user is changed, so the other user needs no right to create files in the
    // folder.
    const int o = open((dir / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    // setpriv replaces itself with the program, so the process id stays the same and
    // finish_convert waits for the right one. --clear-groups drops the root groups that would
    // otherwise remain.
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups",
                                    PICARELLO_CONVERT_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return finish_convert(dir, pid);
}

// In a sticky folder that everyone may write to, a link is followed only when it is one's
// own or the folder owner's, as the kernel has it, whether the kernel's own rule is on or
// not: the program follows a destination's link itself.
TEST_F(ConvertCli, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  // Giving a link to another user and switching users both need root, so elsewhere the test is
  // skipped and not failed.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root, to own links as others, and setpriv";
  }
  constexpr uid_t kNobody = 65534, kOther = 4242;
  // mkdtemp makes the folder accessible to its owner only, and the other users have to get through
  // it to the source and the shared folder.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string source = picture("src.png", 8, 6);
  fs::create_directories(dir_ / "shared");
  // The sticky bit together with write permission for everyone, as on /tmp, is the condition under
  // which the rule applies.
  ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
  const std::string victim = path("victim.txt");

  const std::string sysctl = "/proc/sys/fs/protected_symlinks";
  const std::string original = read_file(sysctl);
  // The machine's current setting is tested in any case. The other states join only if writing
  // them took effect, which it may not in a container.
  std::vector<std::string> states = {original};
  for (const std::string state : {"0\n", "1\n"}) {
    if (state == original) continue;
    std::ofstream(sysctl) << state;
    if (read_file(sysctl) == state) states.push_back(state);
  }
  struct Case {
    uid_t runner, link_owner;
    bool followed;
  };
  // Followed when the link's owner is the runner or the folder's owner, which is root here. The
  // last row is the second of these; without it, a rule of own links only would pass.
  const Case cases[] = {
      {0, kNobody, false},       // root, through a user's link: any file on the system
      {0, 0, true},              // one's own link
      {kNobody, kOther, false},  // between two users
      {kNobody, kNobody, true},
      {kNobody, 0, true},        // the folder owner's
  };
  for (const std::string& state : states) {
    std::ofstream(sysctl) << state;
    for (const Case& c : cases) {
      SCOPED_TRACE("protected_symlinks " + state + " run by " + std::to_string(c.runner) +
                   ", link of " + std::to_string(c.link_owner));
      write_file(victim, "victim");
      // Everyone may write to the target, so a refusal has to come from the rule about links and
      // not from the file's permissions.
      ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
      // Cleared so that made.png can only come from the current case. Removing a link leaves its
      // target in place.
      fs::remove(path("made.png"));
      fs::remove(path("shared/link.png"));
      fs::remove(path("shared/dangling.png"));
      ASSERT_EQ(symlink(victim.c_str(), path("shared/link.png").c_str()), 0);
      // A second link whose target does not exist: following it would create a file, which takes
      // another path than replacing one.
      ASSERT_EQ(symlink(path("made.png").c_str(), path("shared/dangling.png").c_str()), 0);
      // lchown changes the link itself; chown would follow it and change the target's owner.
      ASSERT_EQ(lchown(path("shared/link.png").c_str(), c.link_owner, c.link_owner), 0);
      ASSERT_EQ(lchown(path("shared/dangling.png").c_str(), c.link_owner, c.link_owner), 0);
      // The dangling link's file is made where the runner may make it.
      ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
      const Result r = run_as(dir_, c.runner, {"-y", "-f", "png", source, path("shared/link.png")});
      const Result d = run_as(dir_, c.runner, {"-y", "-f", "png", source, path("shared/dangling.png")});
      // The wider rights are needed only while the two runs last.
      ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
      if (c.followed) {
        EXPECT_EQ(r.status, 0) << r.err;
        // The picture must have gone into the file the link points to.
        EXPECT_EQ(file_kind(victim), Kind::Png);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(file_kind(path("made.png")), Kind::Png);
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(victim), "victim");
        EXPECT_NE(r.err.find(path("shared/link.png")), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("another user's symbolic link"), std::string::npos) << r.err;
        EXPECT_EQ(d.status, 1);
        EXPECT_FALSE(fs::exists(path("made.png")));
      }
      // Holds in both cases: a followed link is written through and not replaced by a regular
      // file.
      EXPECT_TRUE(fs::is_symlink(path("shared/link.png")));
    }
  }
  // The setting belongs to the whole machine, not to this process, so it is put back to what was
  // read at the start.
  std::ofstream(sysctl) << original;
}

// Below --output-dir, nothing is written through a link, neither a folder's nor a file's:
// what the run writes stays in the output folder.
TEST_F(ConvertCli, LinksInTheOutputFolderAreNotWrittenThrough) {
  fs::create_directories(dir_ / "src" / "sub");
  picture("src/b.png", 8, 6);
  picture("src/sub/c.png", 8, 6);
  picture("src/ok.png", 8, 6);
  fs::create_directories(dir_ / "out");
  fs::create_directories(dir_ / "elsewhere");
  const std::string victim = path("victim.png");
  write_file(victim, "victim");
  // One link stands where a folder of the source tree would go and the other where a picture would
  // go, so both kinds are met in one run.
  fs::create_directory_symlink(path("elsewhere"), dir_ / "out" / "sub");
  fs::create_symlink(victim, dir_ / "out" / "b.png");

  const Result r = run({"-r", "-y", "-f", "png", path("src"), "--output-dir", path("out")});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = lines_of(r.err);
  // Two refusals for three sources: -y permits replacing files but not following these links, and
  // ok.png is still converted.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("symbolic link in the output folder is not followed"), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find("b.png"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("sub"), std::string::npos) << lines[1];
  EXPECT_EQ(read_file(victim), "victim");
  // Nothing may be made behind the folder link, not even a temporary.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(file_kind(path("out/ok.png")), Kind::Png);

  // The same rule without -r, for a source named directly.
  const Result named = run({"-y", "-f", "png", path("src/b.png"), "--output-dir", path("out")});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(read_file(victim), "victim");
  // The link is neither followed nor replaced by the picture, although -y was given.
  EXPECT_TRUE(fs::is_symlink(dir_ / "out" / "b.png"));
}

// A dry run whose lines do not reach their reader fails, and says so once.
TEST_F(ConvertCli, ADryRunThatCannotWriteItsLinesFails) {
  const std::string source = picture("a.png", 8, 6);
  std::vector<std::string> args = {PICARELLO_CONVERT_BIN, "-n", "-f", "png", source, path("out.png")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Three ways for standard output to fail: a device that reports no space on each write, a
  // descriptor that is not open, and a pipe without a reader.
  enum How { kFull, kClosed, kBrokenPipe };
  for (const How how : {kFull, kClosed, kBrokenPipe}) {
    SCOPED_TRACE(how);
    // Stays at -1 when no pipe is made, which is how the parent later knows whether there is an
    // end to close.
    int pipe_fds[2] = {-1, -1};
    if (how == kBrokenPipe) {
      ASSERT_EQ(pipe(pipe_fds), 0);
      // Closed before the fork, so no process holds a reader when the program writes.
      close(pipe_fds[0]);
    }
    const pid_t pid = fork();
    if (pid == 0) {
      const int e = open(path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, STDERR_FILENO);
      if (how == kFull) dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
      if (how == kClosed) close(STDOUT_FILENO);
      if (how == kBrokenPipe) dup2(pipe_fds[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The conversion itself would be possible, so the status of 1 comes from the list that could
    // not be delivered. A death by SIGPIPE would fail the WIFEXITED part.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::vector<std::string> lines = lines_of(read_file(path(".stderr")));
    // The failure may be noticed at more than one point, when a line is written or at the final
    // flush, yet it is to be reported once.
    ASSERT_EQ(lines.size(), 1u) << read_file(path(".stderr"));
    EXPECT_NE(lines[0].find("cannot write to standard output"), std::string::npos) << lines[0];
  }
}

}  // namespace
