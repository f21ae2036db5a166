// Which shared libraries the built picarello-convert maps: Qt and the other big libraries
// only when a picture needs one of the reader module's readers (colours are converted by
// LittleCMS in the program itself),
// and a clear failure when the module is gone. The dynamic loader itself reports what it
// loads (LD_DEBUG=libs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColorSpace>
#include <QImage>
#include <QString>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string err;  // the program's standard error, the loader's report included
};

// Runs program with args and extra environment entries, standard error into a file.
Outcome run(const fs::path& program, const std::vector<std::string>& args,
        const std::vector<std::string>& environment, const fs::path& err_file) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(environment);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Outcome result;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  std::ifstream in(err_file, std::ios::binary);
  result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

QImage pattern(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 20, y * 30, (x + y) * 10));
  }
  return image;
}

class LoadedLibraries : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::path(testing::TempDir()) / "picarello-libs-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
    const QImage image = pattern(9, 7);
    ASSERT_TRUE(image.save(path("plain.png"), "PNG"));
    ASSERT_TRUE(image.save(path("plain.jpg"), "JPEG"));
    // Qt writes no GIF: one red pixel, by hand.
    static constexpr unsigned char kGif[] = {
        'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0, 0, 0, 0, 0,
        ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, ';'};
    std::ofstream(dir_ / "plain.gif", std::ios::binary)
        .write(reinterpret_cast<const char*>(kGif), sizeof kGif);
    ASSERT_TRUE(image.save(path("plain.bmp"), "BMP"));
    QImage profiled = image;
    profiled.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
    ASSERT_TRUE(profiled.save(path("profiled.png"), "PNG"));
    ASSERT_TRUE(profiled.save(path("profiled.jpg"), "JPEG"));
    ASSERT_EQ(convert({path("plain.png"), path("plain.iff")}).status, 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  QString path(const char* name) const { return QString::fromStdString((dir_ / name).string()); }
  // A file made here, or one of the repository's by its path.
  std::string source(const std::string& name) const {
    return name.find('/') != std::string::npos ? std::string(PICARELLO_SOURCE_DIR) + "/" + name
                                               : (dir_ / name).string();
  }
  Outcome convert(const std::vector<QString>& args,
                  const fs::path& program = PICARELLO_CONVERT_BIN) {
    std::vector<std::string> text{"-y"};
    for (const QString& a : args) text.push_back(a.toStdString());
    return run(program, text, {"LD_DEBUG=libs"}, dir_ / ".stderr");
  }

  fs::path dir_;
};

TEST_F(LoadedLibraries, QtIsMappedOnlyForPicturesThatNeedIt) {
  struct Case {
    const char* source;
    bool needs_qt;
  };
  const Case cases[] = {
      {"plain.png", false},    {"plain.jpg", false}, {"plain.iff", false},
      {"plain.gif", true},     {"plain.bmp", true},
      // Profiles are converted in the program; every TIFF is read by libtiff, in the program.
      {"profiled.png", false}, {"profiled.jpg", false},
      {"tests/picture/data/tiff/rgb8-wide-icc.tif", false},
      {"tests/picture/data/tiff/cmyk16.tif", false},
      // Our own decoders need no module; the big libraries' readers live in it.
      {"fuzz/corpus/load/rgba-qoi", false}, {"fuzz/corpus/load/rle-tga", false},
      {"fuzz/corpus/load/planar-pcx", false}, {"fuzz/corpus/load/cmyk-psd", false},
      {"fuzz/corpus/load/lossy-jxl", true},   {"fuzz/corpus/load/alpha-heic", true},
      {"fuzz/corpus/load/mosaic-dng", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const Outcome result = convert({QString::fromStdString(source(c.source)), path("out.png")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(QImage(path("out.png")).isNull());
    EXPECT_EQ(result.err.find("libQt6") != std::string::npos, c.needs_qt);
    EXPECT_EQ(result.err.find("picarello-qt-reader.so") != std::string::npos, c.needs_qt);
    // libtiff comes with a TIFF's own module (and with Qt's, for its TIFF plugin).
    const bool tiff = std::string(c.source).ends_with(".tif");
    EXPECT_EQ(result.err.find("picarello-tiff-reader.so") != std::string::npos, tiff);
    EXPECT_EQ(result.err.find("libtiff") != std::string::npos, tiff || c.needs_qt);
    fs::remove(dir_ / "out.png");
  }
}

// The WebP, AVIF, JPEG XL and TIFF encoders (some forty libraries) are mapped only when a
// picture is written in one of those formats.
TEST_F(LoadedLibraries, TheWriterModuleIsMappedOnlyForItsFormats) {
  struct Case {
    const char* destination;
    bool needs_writers;
  };
  const Case cases[] = {{"out.png", false}, {"out.jpg", false}, {"out.iff", false},
                        {"out.html", false}, {"out.webp", true}, {"out.avif", true},
                        {"out.jxl", true},  {"out.tif", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const Outcome result = convert({path("plain.png"), path(c.destination)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(dir_ / c.destination));
    EXPECT_EQ(result.err.find("picarello-writers.so") != std::string::npos, c.needs_writers);
    EXPECT_EQ(result.err.find("libavif") != std::string::npos, c.needs_writers);
    EXPECT_EQ(result.err.find("libwebp") != std::string::npos, c.needs_writers);
  }
  // Starting for --version maps none of them either.
  const Outcome version = run(PICARELLO_CONVERT_BIN, {"--version"}, {"LD_DEBUG=libs"},
                              dir_ / ".stderr");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err.find("libavif"), std::string::npos);
  EXPECT_EQ(version.err.find("libjxl"), std::string::npos);
}

TEST_F(LoadedLibraries, WithoutTheModuleOnlyItsFormatsFailAndSayWhy) {
  // The program alone in a folder: no module beside it nor in ../lib/picarello/.
  const fs::path alone = dir_ / "alone" / "bin" / "picarello-convert";
  fs::create_directories(alone.parent_path());
  fs::copy_file(PICARELLO_CONVERT_BIN, alone);

  const Outcome gif = convert({path("plain.gif"), path("gif.png")}, alone);
  EXPECT_EQ(gif.status, 1);
  EXPECT_NE(gif.err.find("cannot read this format: the Qt image module is missing"),
            std::string::npos)
      << gif.err;
  EXPECT_FALSE(fs::exists(dir_ / "gif.png"));

  const Outcome png = convert({path("plain.png"), path("png.png")}, alone);
  EXPECT_EQ(png.status, 0) << png.err;
  EXPECT_TRUE(fs::exists(dir_ / "png.png"));

  // Installed: the module in ../lib/picarello/ of the program's folder.
  fs::create_directories(dir_ / "alone" / "lib" / "picarello");
  fs::copy_file(fs::path(PICARELLO_CONVERT_BIN).parent_path() / "picarello-qt-reader.so",
                dir_ / "alone" / "lib" / "picarello" / "picarello-qt-reader.so");
  EXPECT_EQ(convert({path("plain.gif"), path("gif.png")}, alone).status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "gif.png"));

  // The writer module likewise: without it WebP fails and says why, PNG still writes.
  const Outcome webp = convert({path("plain.png"), path("out.webp")}, alone);
  EXPECT_EQ(webp.status, 1);
  EXPECT_NE(webp.err.find("the writer module for this format is missing"), std::string::npos)
      << webp.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.webp"));
  fs::copy_file(fs::path(PICARELLO_CONVERT_BIN).parent_path() / "picarello-writers.so",
                dir_ / "alone" / "lib" / "picarello" / "picarello-writers.so");
  EXPECT_EQ(convert({path("plain.png"), path("out.webp")}, alone).status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "out.webp"));
}

}  // namespace
