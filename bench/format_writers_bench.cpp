// The WebP, AVIF, JPEG XL and TIFF writers on a 6000 x 4000 photo-like picture (bench/photo.h)
// to a real file in the temporary directory, at their defaults (quality 80) on every core
// and on one, and lossless. Reported: pixels per second and the file's size, to set against
// cwebp, avifenc and cjxl on the same pixels (PICARELLO_PHOTO_PPM=path writes them as a PPM
// first).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/photo.h"
#include "convert/writers/avif_writer.h"
#include "convert/writers/jxl_writer.h"
#include "convert/writers/tiff_writer.h"
#include "convert/writers/webp_writer.h"
#include "picture/bitmap.h"

namespace {

constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;

const BitMap& picture() {
  static BitMapPtr bm = [] {
    BitMapPtr b = bench_photo::photo(kWidth, kHeight);
    if (const char* ppm = std::getenv("PICARELLO_PHOTO_PPM")) {
      if (FILE* f = std::fopen(ppm, "wb")) {
        std::fprintf(f, "P6\n%u %u\n255\n", kWidth, kHeight);
        for (uint32_t y = 0; y < kHeight; ++y)
          std::fwrite(b->row(y), 1, std::size_t{kWidth} * 3, f);
        std::fclose(f);
      }
    }
    return b;
  }();
  return *bm;
}

struct Scratch {
  std::string dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "picarello-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string out_path(const char* name) {
  static Scratch scratch;
  return scratch.dir + "/" + name;
}

template <typename Write>
void run(benchmark::State& state, const char* name, Write write) {
  const BitMap& bm = picture();
  const std::string path = out_path(name);
  for (auto _ : state) {
    if (write(path.c_str(), &bm) != 0) state.SkipWithError("write failed");
  }
  state.counters["pixels/s"] =
      benchmark::Counter(double{kWidth} * kHeight, benchmark::Counter::kIsIterationInvariantRate);
  std::error_code ec;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6;
}

// Arguments: lossless (0, 1), threads (0: every core, 1: one).
void BM_WebpWriter(benchmark::State& state) {
  WebpEncoding e;
  e.lossless = state.range(0) != 0;
  e.threads = static_cast<unsigned>(state.range(1));
  run(state, "out.webp", [&](const char* p, const BitMap* bm) {
    return save_bitmap_as_webp(p, bm, kWidth, nullptr, e);
  });
}

void BM_AvifWriter(benchmark::State& state) {
  AvifEncoding e;
  e.lossless = state.range(0) != 0;
  e.threads = static_cast<unsigned>(state.range(1));
  run(state, "out.avif", [&](const char* p, const BitMap* bm) {
    return save_bitmap_as_avif(p, bm, kWidth, nullptr, e);
  });
}

void BM_JxlWriter(benchmark::State& state) {
  JxlEncoding e;
  e.lossless = state.range(0) != 0;
  e.threads = static_cast<unsigned>(state.range(1));
  run(state, "out.jxl", [&](const char* p, const BitMap* bm) {
    return save_bitmap_as_jxl(p, bm, kWidth, nullptr, e);
  });
}

void BM_TiffWriter(benchmark::State& state) {
  TiffEncoding e;
  e.threads = static_cast<unsigned>(state.range(1));
  run(state, "out.tif", [&](const char* p, const BitMap* bm) {
    return save_bitmap_as_tiff(p, bm, kWidth, nullptr, e);
  });
}

// Lossy on every core and on one, lossless on every core (on one it takes minutes).
#define WRITER_BENCH(fn, iterations)  \
  BENCHMARK(fn)                       \
      ->Args({0, 0})                  \
      ->Args({0, 1})                  \
      ->Args({1, 0})                  \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(iterations)
WRITER_BENCH(BM_WebpWriter, 2);
WRITER_BENCH(BM_AvifWriter, 1);
WRITER_BENCH(BM_JxlWriter, 1);
BENCHMARK(BM_TiffWriter)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
