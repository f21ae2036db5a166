// Shared pieces of the application tests: a clean picture record, picture files on disk.
#pragma once

#include <QImage>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "picture/bitmap.h"
#include "picture/picture.h"
#include "scale/scale.h"

// A directory of its own for each test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two runs of one test (two build trees) out of each other's way.
    path_ = std::filesystem::temp_directory_path() /
            ("picarello-app-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
             std::to_string(getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A picture whose channels differ everywhere, written as a PNG.
inline std::string write_picture(const TempDir& dir, const std::string& name, int width,
                                 int height) {
  QImage image(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.setPixel(x, y,
                     qRgb((x * 255) / std::max(1, width - 1),
                          (y * 255) / std::max(1, height - 1), (x + y) % 256));
    }
  }
  const std::string path = dir.file(name);
  EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
  return path;
}

// The picture record as at program start.
inline void reset_picture_record() {
  pic.bitmap.reset();
  pic.preview.reset();
  pic.scaled.reset();
  pic.scaled_width = 0;
  pic.scaled_height = 0;
  pic.width = 0;
  pic.height = 0;
  pic.cregs.clear();
  status_scale = ScaleQuality::Photos;
}

// A source of width x height in the record, as a successful load leaves it.
inline void fake_loaded_source(uint32_t width, uint32_t height) {
  pic.bitmap = AllocBitMap(width, height, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  pic.width = width;
  pic.height = height;
}
