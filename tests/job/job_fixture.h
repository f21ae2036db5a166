// What the job tests share: a source picture in the record, a scratch folder, the scripted
// GUI services installed, and the built-in texts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../common/rgb_pattern.h"
#include "job/settings.h"
#include "picture/bitmap.h"
#include "picture/picture.h"
#include "scale/scale.h"
#include "ui/scripted/scripted_gui.h"
#include "ui/strings.h"

namespace job {

using test_pattern::rgb_at;

// Fills a new 24-bit bitmap with the shared test pattern, so a test can work out any expected
// pixel from rgb_at. The caller owns the result.
inline BitMapPtr rgb_picture(uint32_t w, uint32_t h) {
  BitMapPtr bm = AllocBitMap(w, h, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = rgb_at(x, y);
      uint8_t* p = bm->row(y) + x * 3;
      // The pattern value is 0xRRGGBB and the bytes are stored red first.
      p[0] = static_cast<uint8_t>(v >> 16);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v);
    }
  }
  return bm;
}

// 0x00RRGGBB of a pixel of a 24- or 32-bit bitmap.
inline uint32_t pixel(const BitMap* bm, uint32_t x, uint32_t y) {
  // x and y must lie inside the bitmap; nothing is checked here.
  const uint8_t* row = bm->row(y);
  if (bm->format == PixelFormat::A8R8G8B8) {
    // The pixel is read as one word in the machine's own byte order, by memcpy so that alignment
    // does not matter; the mask drops alpha.
    uint32_t word;
    std::memcpy(&word, row + x * 4, 4);
    return word & 0xFFFFFF;
  }
  const uint8_t* p = row + x * 3;
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces existing contents. The temporary stream is closed at the end of the statement, so the
// bytes can be read back at once.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What Convert reads from the window: these values, with the scale quality in force.
inline ConversionSettings window_settings(PictureFormat format, int32_t quality,
                                          int32_t smoothing, int32_t width, int32_t height) {
  ConversionSettings settings;
  settings.format = format;
  settings.encoding.quality = quality;
  settings.encoding.jpeg_smoothing = smoothing;
  settings.width = width;
  settings.height = height;
  // Taken at the time of the call: a test must set status_scale before it asks for the settings.
  settings.scale = status_scale;
  return settings;
}

// The tests work on the global record pic and on status_scale, so SetUp puts both into a known
// state and TearDown releases the bitmaps.
class JobTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kWidth = 40;
  static constexpr uint32_t kHeight = 30;

  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a modifiable array.
    char templ[] = "/tmp/picarello-job-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    unload_strings();
    status_scale = ScaleQuality::Photos;
    pic.bitmap = rgb_picture(kWidth, kHeight);
    pic.width = kWidth;
    pic.height = kHeight;
    // Without this a scaled picture from an earlier test could be taken for one of the new source.
    pic.scaled.reset();
    pic.scaled_width = 0;
    pic.scaled_height = 0;
    pic.cregs.clear();
  }
  void TearDown() override {
    pic.bitmap.reset();
    pic.scaled.reset();
    pic.preview.reset();
    pic.scaled_width = pic.scaled_height = 0;
    pic.width = pic.height = 0;
    unload_strings();
    std::error_code ignored;
    // A test may have taken away rights to the folder, and removing its contents needs them back.
    // The error_code forms keep a failed cleanup from throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  // As a member it is in place before SetUp and stays until after TearDown.
  ScopedScriptedGui scripted_;
};

}  // namespace job
