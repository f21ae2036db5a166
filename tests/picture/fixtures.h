// Helpers for the decoder tests: the 7 x 5 picture with distinct channels, temporary
// files, and pixel comparisons.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/stop_request.h"
#include "picture/datatypes.h"
#include "picture/row_progress.h"

namespace fixtures {

inline constexpr uint32_t kW = 7;
inline constexpr uint32_t kH = 5;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// Red grows with x, green with y, blue falls with both: swapped channels, flipped rows or
// columns and wrong strides all show.
inline Rgb pixel(uint32_t x, uint32_t y) {
  return {static_cast<uint8_t>(20 + x * 33), static_cast<uint8_t>(10 + y * 57),
          static_cast<uint8_t>(240 - x * 17 - y * 29)};
}

inline std::vector<Rgb> picture_7x5() {
  std::vector<Rgb> v;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) v.push_back(pixel(x, y));
  return v;
}

inline std::vector<Rgb> pixels_of(const BitMap& bm) {
  std::vector<Rgb> v;
  for (uint32_t y = 0; y < bm.height; ++y)
    for (uint32_t x = 0; x < bm.width; ++x) {
      const uint8_t* p = bm.row(y) + x * 3;
      v.push_back({p[0], p[1], p[2]});
    }
  return v;
}

inline uint8_t over_white_ref(uint8_t c, uint8_t a) {
  return static_cast<uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
}

// The largest difference of any channel of any pixel; 256 when the sizes differ.
inline int max_difference(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    worst = std::max({worst, std::abs(a[i].r - b[i].r), std::abs(a[i].g - b[i].g),
                      std::abs(a[i].b - b[i].b)});
  }
  return worst;
}

inline std::string describe(const std::vector<Rgb>& v) {
  std::string s;
  char buf[16];
  for (const Rgb& p : v) {
    std::snprintf(buf, sizeof buf, "%02x%02x%02x ", p.r, p.g, p.b);
    s += buf;
  }
  return s;
}

struct Decoded {
  bool ok = false;
  DecodedPicture picture;
  std::string reason;
  std::vector<Rgb> pixels;
};

using Decoder = bool (*)(std::span<const uint8_t>, DecodedPicture*, std::string*, std::size_t);

// Runs one decoder and checks what every decoder promises: a 24-bit bitmap of the stated
// size on success, no bitmap and a reason on failure.
inline Decoded decode_with(Decoder decoder, std::span<const uint8_t> bytes,
                           std::size_t limit = kDefaultDecodeLimit) {
  Decoded d;
  d.ok = decoder(bytes, &d.picture, &d.reason, limit);
  if (d.ok) {
    EXPECT_TRUE(d.picture.bitmap);
    EXPECT_EQ(d.picture.bitmap->depth, 24u);
    EXPECT_EQ(d.picture.bitmap->width, d.picture.width);
    EXPECT_EQ(d.picture.bitmap->height, d.picture.height);
    d.pixels = pixels_of(*d.picture.bitmap);
  } else {
    EXPECT_FALSE(d.picture.bitmap);
    EXPECT_FALSE(d.reason.empty());
  }
  return d;
}

inline Decoded decode(std::span<const uint8_t> bytes, std::size_t limit = kDefaultDecodeLimit) {
  return decode_with(decode_picture_data, bytes, limit);
}

// Takes the rows a decoder offers on a thread of its own, as the job does, copying each as
// soon as it is published.
class RowCopier final : public RowStream {
 public:
  bool begin(const BitMap* bitmap, uint32_t width, uint32_t height) override {
    ++begins;
    offered = bitmap;
    size = {width, height};
    reader_ = std::thread([this, bitmap, width, height] {
      const std::size_t row_bytes = std::size_t{width} * 3;
      for (uint32_t y = 0; y < height && rows().wait(y + 1); ++y) {
        copied.insert(copied.end(), bitmap->row(y), bitmap->row(y) + row_bytes);
      }
    });
    return true;
  }
  void end() override {
    ++ends;
    rows().close(false);
    if (reader_.joinable()) reader_.join();
  }
  // What the job does once the load has returned.
  void finish(bool ok) {
    rows().close(ok);
    if (reader_.joinable()) reader_.join();
  }

  int begins = 0, ends = 0;
  const BitMap* offered = nullptr;
  std::pair<uint32_t, uint32_t> size;
  std::vector<uint8_t> copied;

 private:
  std::thread reader_;
};

inline Decoded decode_offering(const std::vector<uint8_t>& file, RowCopier* copier) {
  Decoded d;
  d.picture.stream = copier;
  d.ok = decode_picture_data(file, &d.picture, &d.reason, kDefaultDecodeLimit);
  copier->finish(d.ok);
  return d;
}


inline std::vector<uint8_t> cut(std::vector<uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// A folder that disappears with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "picarello-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// What `run` writes to the standard error stream, at the file-descriptor level where C
// libraries write.
template <typename F>
std::string stderr_of(F run) {
  TempDir dir;
  const std::string log = dir.file("stderr");
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  run();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  const std::vector<uint8_t> printed = read_file(log);
  return {printed.begin(), printed.end()};
}

// A file the decoders must refuse under a limit, with a reason that starts as given.
struct Refusal {
  const char* name;
  std::vector<uint8_t> bytes;
  std::size_t limit;
  const char* reason_start;
};

// Each case refused, for its reason, and nothing printed.
inline void expect_refused_quietly(std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    Decoded d;
    const std::string printed = stderr_of([&] { d = decode(c.bytes, c.limit); });
    EXPECT_FALSE(d.ok) << c.name;
    EXPECT_EQ(d.reason.rfind(c.reason_start, 0), 0u) << c.name << ": " << d.reason;
    EXPECT_EQ(printed, "") << c.name;
  }
}

// A good file that decodes, and fails with "stopped" while a stop is requested.
inline void expect_a_stop_ends_it(const std::vector<uint8_t>& file) {
  ASSERT_TRUE(decode(file).ok);
  request_stop(2);
  const Decoded d = decode(file);
  clear_stop_request();
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "stopped");
}

}  // namespace fixtures
