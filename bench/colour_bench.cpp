// What colour management costs: a 6000 x 4000 JPEG with a wide-gamut matrix profile (Adobe
// RGB's primaries, gamma 2.2), decoded without its profile, with it, and the conversion of
// the decoded bitmap alone, on every core and on one (and by the portable kernel). The
// conversion should cost a small part of the decode: BM_ProfileCost's "cost", and for a
// decoder with no core to spare the ratio of BM_Convert/1 to BM_DecodeWithoutProfile/1.
// BM_Convert converts the bitmap in place over and over: the whole of it goes through
// memory each time, unlike the bands converted while a JPEG decodes.
//
// Two pictures (the decode benchmarks' second argument): smooth shading with a little grain
// (0, a small file, quick to decode), and the photo-like picture of the writer benchmarks
// (1, bench/photo.h; still a smaller file than a camera's at the same quality). The file's
// size is the counter "MB".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <jpeglib.h>
#include <lcms2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "bench/photo.h"
#include "picture/colour.h"
#include "picture/formats/jpeg_reader.h"
#include "base/threads.h"

namespace {

constexpr uint32_t kWidth = 6000, kHeight = 4000;

std::vector<uint8_t> wide_profile() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  cmsCloseProfile(p);
  cmsFreeToneCurve(gamma);
  return bytes;
}

// Smooth shading with grain.
BitMapPtr smooth() {
  BitMapPtr bm = AllocBitMap(kWidth, kHeight, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  uint32_t seed = 7;
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = bm->row(y);
    for (uint32_t x = 0; x < kWidth; ++x)
      for (uint32_t k = 0; k < 3; ++k) {
        seed = seed * 1664525 + 1013904223;
        const double v = 128 + 80 * std::sin(x * 0.0021 * (k + 1) + y * 0.0013) * std::cos(y * 0.0017 - x * 0.0004 * k) +
                         30 * std::sin((x + y) * 0.03) + static_cast<int>(seed >> 29) - 4;
        row[x * 3 + k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  }
  return bm;
}

// The picture at quality 90.
std::vector<uint8_t> encode_jpeg(const BitMap& bm, bool with_profile) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = kWidth, c.image_height = kHeight, c.input_components = 3, c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (with_profile) {
    const std::vector<uint8_t> icc = wide_profile();
    jpeg_write_icc_profile(&c, icc.data(), static_cast<unsigned>(icc.size()));
  }
  for (uint32_t y = 0; y < kHeight; ++y) {
    JSAMPROW r = const_cast<uint8_t*>(bm.row(y));
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// picture 0: smooth; 1: photo-like. Made on first use (the photo-like one takes seconds).
const std::vector<uint8_t>& jpeg(bool with_profile, int picture = 0) {
  static std::vector<uint8_t> files[2][2];
  std::vector<uint8_t>(&made)[2] = files[picture];
  if (made[0].empty()) {
    const BitMapPtr bm = picture == 0 ? smooth() : bench_photo::photo(kWidth, kHeight);
    made[0] = encode_jpeg(*bm, false);
    made[1] = encode_jpeg(*bm, true);
  }
  return made[with_profile ? 1 : 0];
}

// Args: threads (0: every available core), picture.
void decode(benchmark::State& state, bool with_profile) {
  set_picture_thread_budget(static_cast<unsigned>(state.range(0)));
  const std::vector<uint8_t>& file = jpeg(with_profile, static_cast<int>(state.range(1)));
  state.counters["MB"] = static_cast<double>(file.size()) / 1e6;
  for (auto _ : state) {
    DecodedPicture picture;
    std::string reason;
    if (!read_jpeg(file, &picture, &reason, kDefaultDecodeLimit)) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(picture.bitmap.get());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_DecodeWithoutProfile(benchmark::State& state) { decode(state, false); }
void BM_DecodeWithProfile(benchmark::State& state) { decode(state, true); }

// The two decodes in turn within each iteration, so that the machine's drifts (other work,
// fresh memory's cost) fall on both alike: counters "without" and "with" (ms, medians of the
// iterations) and "cost", the conversion's part of the decode (with / without - 1).
// Args: threads, picture, and 0 for the portable kernel (as on a processor without AVX-512).
void BM_ProfileCost(benchmark::State& state) {
  set_picture_thread_budget(static_cast<unsigned>(state.range(0)));
  const int picture = static_cast<int>(state.range(1));
  use_colour_kernels(state.range(2) == 0 ? ColourKernels::Portable : ColourKernels::Widest);
  const std::vector<uint8_t>* files[2] = {&jpeg(false, picture), &jpeg(true, picture)};
  std::vector<double> times[2];
  const auto time = [](const std::vector<uint8_t>& file) {
    const auto start = std::chrono::steady_clock::now();
    DecodedPicture decoded;
    std::string reason;
    read_jpeg(file, &decoded, &reason, kDefaultDecodeLimit);
    benchmark::DoNotOptimize(decoded.bitmap.get());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  int turn = 0;
  for (auto _ : state) {
    // Which goes first alternates too.
    for (int k = 0; k < 2; ++k) {
      const int which = (turn + k) % 2;
      times[which].push_back(time(*files[which]));
    }
    ++turn;
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double without = median(times[0]), with = median(times[1]);
  state.counters["without"] = without;
  state.counters["with"] = with;
  state.counters["cost"] = without > 0 ? with / without - 1 : 0;
  use_colour_kernels(ColourKernels::Widest);
}

void convert(benchmark::State& state, ColourKernels kernels) {
  set_picture_thread_budget(static_cast<unsigned>(state.range(0)));
  use_colour_kernels(kernels);
  DecodedPicture picture;
  std::string reason;
  read_jpeg(jpeg(false), &picture, &reason, kDefaultDecodeLimit);
  const std::vector<uint8_t> icc = wide_profile();
  for (auto _ : state) {
    // Converting converted pixels again costs the same; the bitmap is not restored.
    convert_bitmap_to_srgb(picture.bitmap.get(), icc);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  use_colour_kernels(ColourKernels::Widest);
}

void BM_Convert(benchmark::State& state) { convert(state, ColourKernels::Widest); }
// As on a processor without AVX-512.
void BM_ConvertPortable(benchmark::State& state) { convert(state, ColourKernels::Portable); }

// A band of 32 rows as the decoder hands it over, still in the cache: what converting while
// decoding costs a row, on one thread (items: pixels, as for the whole picture).
void BM_ConvertBand(benchmark::State& state) {
  set_picture_thread_budget(1);
  DecodedPicture picture;
  std::string reason;
  read_jpeg(jpeg(false), &picture, &reason, kDefaultDecodeLimit);
  const std::vector<uint8_t> icc = wide_profile();
  const BitMap& bm = *picture.bitmap;
  std::vector<uint8_t> band(bm.row(0), bm.row(0) + std::size_t{bm.bytes_per_row} * 32);
  const ColourConversion conversion({ColourLayout::Rgb8, icc});
  for (auto _ : state) {
    conversion.run(band.data(), bm.bytes_per_row, band.data(), bm.bytes_per_row, bm.width, 32);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * 32);
}

BENCHMARK(BM_DecodeWithoutProfile)->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeWithProfile)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeWithoutProfile)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProfileCost)->Args({0, 1, 1})->Args({1, 1, 1})->Args({0, 0, 1})->Args({1, 0, 1})
    ->Args({0, 1, 0})->Args({1, 1, 0})->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
// 0: every available core.
BENCHMARK(BM_Convert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertBand)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConvertPortable)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
