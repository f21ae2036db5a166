// The PNG writer on 6000 x 4000 true-colour pictures, libpng alone against the image data in
// bands on every core (and on a given number of threads, or a given band height), on a
// photo-like picture and on a flat-colour graphic. Reported: pixels per second and the file
// size against libpng's own file of the same picture.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "convert/writers/png_writer.h"
#include "picture/bitmap.h"

namespace {

constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;

// 0: smooth shading with grain, as a photograph; 1: flat areas with hard edges and a few
// thin lines, as a chart or a screenshot.
const BitMap& picture(int look) {
  static std::map<int, BitMapPtr> made;
  BitMapPtr& bm = made[look];
  if (bm) return *bm;
  bm = AllocBitMap(kWidth, kHeight, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  uint32_t seed = 7;
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* p = bm->row(y);
    for (uint32_t x = 0; x < kWidth; ++x, p += 3) {
      for (uint32_t k = 0; k < 3; ++k) {
        int v;
        if (look == 0) {
          seed = seed * 1664525 + 1013904223;
          v = static_cast<int>(128 + 80 * std::sin(x * 0.0021 * (k + 1) + y * 0.0013) *
                                         std::cos(y * 0.0017 - x * 0.0004 * k) +
                               30 * std::sin((x + y) * 0.03)) +
              static_cast<int>(seed >> 29) - 4;
        } else {
          const bool line = x % 500 == 0 || y % 333 == 0;
          v = line ? 0 : ((x / 750 + y / 500) % 4 == k) ? 220 : 60 + 40 * static_cast<int>(k);
        }
        p[k] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  return *bm;
}

std::string out_path(const std::string& name) {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "picarello-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir + "/" + name;
}

// libpng's own file size of the look, written once.
double libpng_size(int look) {
  static std::map<int, double> sizes;
  auto it = sizes.find(look);
  if (it != sizes.end()) return it->second;
  const std::string path = out_path("libpng.png");
  PngEncoding alone;
  alone.threads = 1;
  save_bitmap_as_png(path.c_str(), &picture(look), kWidth, nullptr, alone);
  const double size = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
  return sizes[look] = size;
}

// Arguments: look, threads (0: every core), band rows (0: the writer's choice).
void BM_PngWrite(benchmark::State& state) {
  const int look = static_cast<int>(state.range(0));
  const BitMap& bm = picture(look);
  PngEncoding encoding;
  encoding.threads = static_cast<unsigned>(state.range(1));
  encoding.band_rows = static_cast<uint32_t>(state.range(2));
  const std::string path = out_path("out.png");
  for (auto _ : state) {
    if (save_bitmap_as_png(path.c_str(), &bm, kWidth, nullptr, encoding) != 0) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  state.counters["size_vs_libpng"] =
      static_cast<double>(std::filesystem::file_size(path)) / libpng_size(look);
  std::filesystem::remove(path);
}

BENCHMARK(BM_PngWrite)
    ->ArgNames({"look", "threads", "band_rows"})
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 4, 0})
    ->Args({0, 0, 30})
    ->Args({1, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 4, 0})
    ->Args({1, 0, 30})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where bands start to pay: the top-left corner of the photo-like picture, width x 2/3 width,
// libpng alone (threads 1) against bands on every core with no threshold (threads 0).
void BM_PngSmall(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const BitMap& photo = picture(0);
  BitMapPtr bm = AllocBitMap(width, width * 2 / 3, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  BltBitMap(&photo, 0, 0, bm.get(), 0, 0, static_cast<int32_t>(bm->width),
            static_cast<int32_t>(bm->height));
  PngEncoding encoding;
  encoding.threads = static_cast<unsigned>(state.range(1));
  encoding.parallel_from = 0;
  const std::string path = out_path("small.png");
  for (auto _ : state) {
    if (save_bitmap_as_png(path.c_str(), bm.get(), static_cast<int32_t>(width), nullptr, encoding) != 0) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t{bm->width} * bm->height);
  std::filesystem::remove(path);
}

BENCHMARK(BM_PngSmall)
    ->ArgNames({"width", "threads"})
    ->ArgsProduct({{150, 300, 450, 600, 900, 1500}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
