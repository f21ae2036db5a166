// Scale speed and memory: a 6000 x 4000 photo to 3000 x 2000 and 1500 x 1000, and 640 x 480
// enlarged to 2560 x 1920, with every quality and the palette kernel, on one core and on all
// the cores this process may use. Also the bare kernel loop over a source already read.
//
//   cmake --build build --target bench_scale_bench && build/bin/bench_scale_bench
//
// Counters: dest_Mpx/s (destination megapixels per second, wall clock), extra_MB (the
// driver's peak extra resident memory: how far the process's peak resident set rises above
// what it held before the call, the destination included), held_MB (what the heap holds after the call besides the result's expected size,
// measured with mallinfo2; about 0 means nothing leaked or lingered).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "picture/bitmap.h"
#include "scale/kernels.h"
#include "scale/scale.h"

namespace {

uint32_t noise(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return h ^ h >> 12;
}

// Smooth gradients with a little grain, like a photograph.
BitMapPtr photo(uint32_t w, uint32_t h) {
  BitMapPtr bm = AllocBitMap(w, h, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = bm->row(y);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t n = noise(x, y) & 0x0F;
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      row[x * 3] = static_cast<uint8_t>(200 * u + 40 * std::sin(9 * v) + n + 10);
      row[x * 3 + 1] = static_cast<uint8_t>(180 * v + 30 * std::cos(7 * u) + n + 30);
      row[x * 3 + 2] = static_cast<uint8_t>(120 * u * v + 60 + n);
    }
  }
  return bm;
}

BitMapPtr figure(uint32_t w, uint32_t h) {
  BitMapPtr bm = AllocBitMap(w, h, 8, 0, nullptr);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) bm->row(y)[x] = static_cast<uint8_t>((x / 37 + y / 23) * 7);
  }
  return bm;
}

std::vector<uint32_t> table() {
  std::vector<uint32_t> t;
  for (uint32_t pen = 0; pen < 256; ++pen) {
    const uint32_t c = noise(pen, 1);
    for (const int s : {16, 8, 0}) t.push_back((c >> s & 0xFF) * 0x01010101u);
  }
  return t;
}

struct Case {
  const char* name;
  uint32_t sw, sh;
  int32_t dw, dh;
};
const Case kCases[] = {
    {"6000x4000_to_3000x2000", 6000, 4000, 3000, 2000},
    {"6000x4000_to_1500x1000", 6000, 4000, 1500, 1000},
    {"640x480_to_2560x1920", 640, 480, 2560, 1920},
};

const BitMap* source(const Case& c, bool palette) {
  static BitMapPtr big_photo, small_photo, big_figure, small_figure;
  BitMapPtr& slot = c.sw == 6000 ? (palette ? big_figure : big_photo)
                                 : (palette ? small_figure : small_photo);
  if (!slot) slot = palette ? figure(c.sw, c.sh) : photo(c.sw, c.sh);
  return slot.get();
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 if it cannot be read.
std::size_t status_bytes(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kib = std::strtoull(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

// Starts the peak resident set (VmHWM) afresh from the current one.
void reset_peak_resident() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

std::size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Restricts the calling thread (and the threads it starts) to one core while alive.
class OneCore {
 public:
  explicit OneCore(bool active) : active_(active) {
    if (!active_) return;
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() {
    if (active_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  bool active_;
  cpu_set_t saved_{};
};

enum class Path { Poor, Photos, Figures, Palette };

void scale_case(benchmark::State& state, Case c, Path path, bool one_core) {
  const bool palette = path == Path::Palette;
  const BitMap* src = source(c, palette);
  static const std::vector<uint32_t> ctable = table();
  status_scale = path == Path::Poor      ? ScaleQuality::Poor
                 : path == Path::Figures ? ScaleQuality::Figures
                                         : ScaleQuality::Photos;
  const OneCore pin(one_core);
  const std::size_t before = heap_in_use();
  std::size_t held = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    // Memory freed by the last call goes back to the system first, or its reuse would
    // hide this call's peak.
    malloc_trim(0);
    reset_peak_resident();
    const std::size_t resident = status_bytes("VmRSS");
    int32_t w = c.dw, h = c.dh;
    BitMapPtr out = scale_bitmap(src, static_cast<int32_t>(c.sw), &w, &h,
                                 palette ? &ctable : nullptr, status_scale);
    if (!out || w != c.dw || h != c.dh) {
      state.SkipWithError("scale failed");
      break;
    }
    benchmark::DoNotOptimize(out->planes);
    const std::size_t high = status_bytes("VmHWM");
    peak = std::max(peak, high > resident ? high - resident : 0);
    const std::size_t result = out->bytes_per_row * out->height;
    const std::size_t now = heap_in_use();
    held = now > before + result ? now - before - result : 0;
  }
  status_scale = ScaleQuality::Photos;
  const double dest_px = static_cast<double>(c.dw) * c.dh;
  state.counters["dest_Mpx/s"] =
      benchmark::Counter(dest_px / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["extra_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["held_MB"] = static_cast<double>(held) / 1e6;
}

// The per-pixel loop alone, one core, over a source buffer read beforehand: one kernel call
// per pixel, or the band forms the driver uses.
void kernel_loop(benchmark::State& state, Case c, Path path, bool row_form) {
  const bool palette = path == Path::Palette;
  const BitMap* src = source(c, palette);
  static const std::vector<uint32_t> ctable = table();
  const int32_t bpr = static_cast<int32_t>(c.sw * (palette ? 1 : 4));
  std::vector<uint32_t> buffer((std::size_t{c.sw} * c.sh * (palette ? 1 : 4) + 3) / 4);
  RastPort rp;
  rp.BitMap = const_cast<BitMap*>(src);
  RenderInfo ri;
  ri.Memory = buffer.data();
  ri.BytesPerRow = bpr;
  ri.RGBFormat = palette ? RGBFB_CLUT : RGBFB_A8R8G8B8;
  p96ReadPixelArray(&ri, 0, 0, &rp, 0, 0, c.sw, c.sh);
  std::vector<uint32_t> dest(std::size_t(c.dw) * c.dh);
  const double sx = double(c.sw) / c.dw, sy = double(c.sh) / c.dh;
  const auto w = static_cast<int32_t>(c.sw), h = static_cast<int32_t>(c.sh);
  const auto* pens = reinterpret_cast<const uint8_t*>(buffer.data());
  ScaleBand band;
  band.end_row = c.dh;
  band.count = c.dw;
  band.sx = sx;
  band.sy = sy;
  band.dest = reinterpret_cast<uint8_t*>(dest.data());
  band.dest_bytes_per_row = std::ptrdiff_t{c.dw} * 4;
  for (auto _ : state) {
    if (row_form) {
      switch (path) {
        case Path::Photos:
          scaleband_average(buffer.data(), bpr, w, h, band);
          break;
        case Path::Figures:
          scaleband_bilinear(buffer.data(), bpr, w, h, band);
          break;
        default:
          scaleband_bilinear_clut(pens, ctable.data(), bpr, w, h, band);
          break;
      }
    } else {
      uint32_t* out = dest.data();
      for (int32_t y = 0; y < c.dh; ++y, out += c.dw) {
        const double fy = y * sy;
        for (int32_t x = 0; x < c.dw; ++x) {
          switch (path) {
            case Path::Photos:
              out[x] = scalepixel_average(buffer.data(), bpr, w, h, x * sx, fy);
              break;
            case Path::Figures:
              out[x] = scalepixel_bilinear(buffer.data(), bpr, w, h, x * sx, fy);
              break;
            default:
              out[x] = scalepixel_bilinear_clut(pens, ctable.data(), bpr, w, h, x * sx, fy);
              break;
          }
        }
      }
    }
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  state.counters["dest_Mpx/s"] = benchmark::Counter(
      double(c.dw) * c.dh / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The driver's first step alone on one core: the 6000 x 4000 photo converted into the
// private 0xAARRGGBB buffer, into memory already touched or into a fresh AllocVec each time
// (the driver's case: the page faults of a new 96 MB block are part of its cost).
void read_source(benchmark::State& state, bool fresh) {
  const Case& c = kCases[0];
  const BitMap* src = source(c, false);
  const std::size_t bytes = std::size_t{c.sw} * c.sh * 4;
  void* kept = fresh ? nullptr : AllocVec(bytes);
  if (kept != nullptr) std::memset(kept, 0, bytes);
  RastPort rp;
  rp.BitMap = const_cast<BitMap*>(src);
  for (auto _ : state) {
    void* memory = fresh ? AllocVec(bytes) : kept;
    RenderInfo ri;
    ri.Memory = memory;
    ri.BytesPerRow = static_cast<int32_t>(c.sw * 4);
    ri.RGBFormat = RGBFB_A8R8G8B8;
    p96ReadPixelArray(&ri, 0, 0, &rp, 0, 0, c.sw, c.sh);
    benchmark::DoNotOptimize(memory);
    if (fresh) FreeVec(memory);
  }
  FreeVec(kept);
  state.counters["source_Mpx/s"] = benchmark::Counter(
      double(c.sw) * c.sh / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

const char* path_name(Path p) {
  switch (p) {
    case Path::Poor:
      return "Poor";
    case Path::Photos:
      return "Photos_average";
    case Path::Figures:
      return "Figures_bilinear";
    case Path::Palette:
      return "Palette_bilinear_clut";
  }
  return "";
}

const bool registered = [] {
  for (const Case& c : kCases) {
    for (const Path p : {Path::Poor, Path::Photos, Path::Figures, Path::Palette}) {
      for (const bool one : {true, false}) {
        const std::string name = std::string("scale_bitmap/") + path_name(p) + "/" + c.name +
                                 (one ? "/one_core" : "/all_cores");
        benchmark::RegisterBenchmark(name.c_str(), scale_case, c, p, one)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  for (const Case& c : kCases) {
    for (const Path p : {Path::Photos, Path::Figures, Path::Palette}) {
      for (const bool row_form : {false, true}) {
        const std::string name = std::string("kernel_loop/") + path_name(p) + "/" + c.name +
                                 (row_form ? "/band_form" : "/call_per_pixel");
        benchmark::RegisterBenchmark(name.c_str(), kernel_loop, c, p, row_form)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  for (const bool fresh : {false, true}) {
    benchmark::RegisterBenchmark(fresh ? "read_source/6000x4000/fresh_buffer"
                                       : "read_source/6000x4000/touched_buffer",
                                 read_source, fresh)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
