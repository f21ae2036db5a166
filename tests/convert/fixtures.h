// Fixtures shared by the writer tests: an odd-sized picture with distinct channels, pen
// bitmaps and colour maps, a scratch directory, and ways to run a write under a file-size
// limit or as an unprivileged user.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../common/rgb_pattern.h"
#include "picture/bitmap.h"

namespace fixtures {

// 7 x 5 pixels of distinct channels; larger pictures repeat them.
using test_pattern::rgb_at;

inline BitMapPtr rgb_picture(uint32_t w = 7, uint32_t h = 5) {
  BitMapPtr bm = AllocBitMap(w, h, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = rgb_at(x % 7, y % 5);
      uint8_t* p = bm->row(y) + x * 3;
      p[0] = static_cast<uint8_t>(v >> 16);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v);
    }
  }
  return bm;
}

// The same picture as the kernels leave it: 32 bits with alpha 0.
inline BitMapPtr argb_picture() {
  BitMapPtr src = rgb_picture();
  BitMapPtr bm = AllocBitMap(7, 5, 32, BMF_ARGB32, nullptr);
  BltBitMap(src.get(), 0, 0, bm.get(), 0, 0, 7, 5);
  return bm;
}

// A 7 x 5 pen bitmap of the given depth whose pens are pen(x, y), with a palette of
// distinct colours.
inline BitMapPtr pen_picture(uint32_t depth, const std::function<uint8_t(uint32_t, uint32_t)>& pen) {
  BitMapPtr bm = AllocBitMap(7, 5, depth, 0, nullptr);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 7; ++x) bm->row(y)[x] = pen(x, y);
  for (uint32_t i = 0; i < 256; ++i) bm->palette[i] = (i * 0x2F & 0xFF) << 16 | (255 - i) << 8 | (i * 7 & 0xFF);
  return bm;
}

inline uint8_t pen_of(uint32_t x, uint32_t y, uint32_t depth) {
  return static_cast<uint8_t>((x * 5 + y * 3 + x * y) % (1u << depth));
}

// A screen's colour map with a display mode. With via_viewport the mode is the viewport's
// and the colour map's own VPModeID is INVALID_ID (which must then be ignored).
struct Display {
  ViewPort vp;
  ColorMap cm;
  Display(uint32_t mode, bool via_viewport) {
    if (via_viewport) {
      vp.ModeID = mode;
      vp.ColorMap = &cm;
      cm.cm_vp = &vp;
      cm.VPModeID = INVALID_ID;
    } else {
      cm.cm_vp = nullptr;
      cm.VPModeID = mode;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t r = (i * 37 + 11) & 0xFF, g = (i * 91 + 3) & 0xFF, b = (255 - i * 13) & 0xFF;
      SetRGB32CM(&cm, i, r * 0x01010101u, g * 0x01010101u, b * 0x01010101u);
    }
  }
  Display(const Display&) = delete;
  uint32_t colour(uint32_t pen) const {
    return (cm.colors[pen][0] >> 24) << 16 | (cm.colors[pen][1] >> 24) << 8 | cm.colors[pen][2] >> 24;
  }
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "picarello-writers-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Every name in the directory, hidden ones included: a leftover temporary shows here.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Runs fn in a child process and gives back its int32 result; the child can be limited
// (file size) or made unprivileged first. Returns INT32_MIN if the child died.
inline int32_t in_child(const std::function<void()>& setup, const std::function<int32_t()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return INT32_MIN;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    setup();
    const int32_t rc = fn();
    const ssize_t n = ::write(fds[1], &rc, sizeof rc);
    ::_exit(n == sizeof rc ? 0 : 1);
  }
  ::close(fds[1]);
  int32_t rc = INT32_MIN;
  if (::read(fds[0], &rc, sizeof rc) != sizeof rc) rc = INT32_MIN;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return rc;
}

// The file system refuses to let a file grow past limit bytes, as a full disk would.
inline std::function<void()> file_size_limit(rlim_t limit) {
  return [limit] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
  };
}

// Root may write anywhere; drop to an unprivileged user (nobody, nogroup, and none of root's
// groups) so that permissions count.
inline void become_unprivileged() {
  if (::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  }
}

// A directory nobody but root may write into, with old.bin inside it that only root may
// write either; readable by all so the unprivileged child can reach it.
struct LockedDir {
  TempDir dir;
  std::string old_file;
  std::string old_contents = "the picture that was there before\n";
  LockedDir() {
    old_file = dir.file("old.bin");
    write_file(old_file, old_contents);
    const bool root = ::geteuid() == 0;
    ::chmod(old_file.c_str(), root ? 0644 : 0444);
    ::chmod(dir.path().c_str(), root ? 0755 : 0555);
  }
};

}  // namespace fixtures
