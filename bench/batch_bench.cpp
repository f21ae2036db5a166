// The batch engine on 24 photographs of 1600 x 1200 (PNG files in the temporary directory),
// each made into a JPEG 800 pixels wide and, separately, a PNG of the same size, with 1, 2,
// 4, 8 and all workers. Reported: pictures per second; the ratio to one worker is the gain
// of running several pictures at once over giving one picture all the cores.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/threads.h"
#include "convert/writers/png_writer.h"
#include "job/batch.h"
#include "picture/bitmap.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPictures = 24;
constexpr uint32_t kWidth = 1600;
constexpr uint32_t kHeight = 1200;

// Smooth gradients with a little noise, different in each picture.
BitMapPtr photograph(uint32_t seed) {
  BitMapPtr b = AllocBitMap(kWidth, kHeight, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* p = b->row(y);
    for (uint32_t x = 0; x < kWidth; ++x, p += 3) {
      seed = seed * 1664525 + 1013904223;
      const uint32_t noise = seed >> 29;
      p[0] = static_cast<uint8_t>((x * 255 / kWidth + noise) & 0xFF);
      p[1] = static_cast<uint8_t>((y * 255 / kHeight + noise) & 0xFF);
      p[2] = static_cast<uint8_t>(((x + y) * 127 / kHeight + noise) & 0xFF);
    }
  }
  return b;
}

const fs::path& folder() {
  static const fs::path made = [] {
    const fs::path dir = fs::temp_directory_path() / ("picarello-batch-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "out");
    for (int i = 0; i < kPictures; ++i) {
      const BitMapPtr b = photograph(static_cast<uint32_t>(i) + 1);
      const std::string path = (dir / ("p" + std::to_string(i) + ".png")).string();
      save_bitmap_as_png(path.c_str(), b.get(), static_cast<int32_t>(kWidth), nullptr);
    }
    return dir;
  }();
  return made;
}

void convert_batch(benchmark::State& state, PictureFormat format) {
  const auto jobs = static_cast<unsigned>(state.range(0));
  std::vector<BatchItem> items(kPictures);
  for (int i = 0; i < kPictures; ++i) {
    items[i].source = (folder() / ("p" + std::to_string(i) + ".png")).string();
    items[i].destination = (folder() / "out" / ("p" + std::to_string(i) + ".out")).string();
  }
  BatchSettings settings;
  settings.conversion.format = format;
  settings.jobs = jobs;
  settings.requested_size = [](uint32_t w, uint32_t h) {
    return BatchSize{800, static_cast<int32_t>(h * 800 / w)};
  };
  const BatchCallbacks none;
  for (auto _ : state) {
    state.PauseTiming();
    for (const BatchItem& item : items) fs::remove(item.destination);
    state.ResumeTiming();
    const std::vector<BatchResult> results = run_batch(items, settings, none);
    for (const BatchResult& r : results) {
      if (r.outcome != BatchOutcome::Written) state.SkipWithError("a picture was not written");
    }
  }
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(kPictures) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_BatchJpeg(benchmark::State& state) { convert_batch(state, PictureFormat::JPEG); }
void BM_BatchPng(benchmark::State& state) { convert_batch(state, PictureFormat::PNG); }

void worker_counts(benchmark::internal::Benchmark* b) {
  for (const unsigned n : {1u, 2u, 4u, 8u}) b->Arg(n);
  b->Arg(available_cores());
}

BENCHMARK(BM_BatchJpeg)->Apply(worker_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchPng)->Apply(worker_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
