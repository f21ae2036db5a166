// Each writer on a 3000 x 2000 true-colour bitmap to a real file in the temporary directory,
// beside plain libpng and libjpeg-turbo writing the same pixels with the same settings
// straight from the bitmap's memory. Reported: output bytes per second and pixels per second.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "convert/writers/html_writer.h"
#include "convert/writers/iff_writer.h"
#include "convert/writers/jpeg_writer.h"
#include "convert/writers/png_writer.h"
#include "picture/bitmap.h"

namespace {

constexpr uint32_t kWidth = 3000;
constexpr uint32_t kHeight = 2000;

// A photograph's worth of detail: smooth gradients with a little noise.
const BitMap& picture() {
  // Built on the first call and kept until the program exits. Each benchmark calls this before its
  // timed loop, so making the bitmap is never measured, and the fixed starting seed gives every
  // run the same pixels.
  static BitMapPtr bm = [] {
    BitMapPtr b = AllocBitMap(kWidth, kHeight, 24, BMF_RGB24_DISPLAYABLE, nullptr);
    uint32_t seed = 1;
    for (uint32_t y = 0; y < kHeight; ++y) {
      uint8_t* p = b->row(y);
      for (uint32_t x = 0; x < kWidth; ++x, p += 3) {
        // The multiplication and addition wrap at 32 bits. Only the top three bits are used,
        // because the low bits of such a generator repeat quickly, so the noise is 0 to 7. From
        // seed 1 the first value is 1015568748, whose noise is 1.
        seed = seed * 1664525 + 1013904223;
        const uint32_t noise = seed >> 29;
        p[0] = static_cast<uint8_t>((x * 255 / kWidth + noise) & 0xFF);
        p[1] = static_cast<uint8_t>((y * 255 / kHeight + noise) & 0xFF);
        // The mask makes this ramp wrap: in the bottom right corner 4998 * 127 / 2000 is 317,
        // which is stored as 61 before noise is added. The other two ramps reach 254 and wrap only
        // through the noise.
        p[2] = static_cast<uint8_t>(((x + y) * 127 / kHeight + noise) & 0xFF);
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
    // mkdtemp replaces the X characters in place, so it needs a writable string, not a literal.
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code form reports a failed removal in ec; an exception leaving a destructor would
    // end the program.
    std::filesystem::remove_all(dir, ec);
  }
};

// One directory serves all benchmarks and is removed when the static is destroyed at exit. Each
// caller passes its own file name, so no result overwrites another's.
std::string out_path(const char* name) {
  static Scratch scratch;
  return scratch.dir + "/" + name;
}

// Call this after the timed loop, when the file is complete. Each iteration writes the same path
// anew, so the last file's size times the iterations gives the total bytes. The pixel counter is
// scaled likewise: 10 iterations in 2 seconds report 30 million pixels per second.
void report(benchmark::State& state, const std::string& path) {
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(size * state.iterations());
  state.counters["pixels/s"] = benchmark::Counter(double{kWidth} * kHeight,
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
}

void BM_HtmlWriter(benchmark::State& state) {
  const BitMap& bm = picture();
  const std::string path = out_path("out.html");
  const auto width = static_cast<int32_t>(kWidth);
  for (auto _ : state) {
    // Success is 1 here and for the IFF writer, but 0 for the PNG and JPEG writers.
    if (save_bitmap_as_html(path.c_str(), &bm, &width) != 1) state.SkipWithError("write failed");
  }
  report(state, path);
}

// The writer's own cost: the same bytes to a device that takes them without a disk behind.
void BM_HtmlWriterToDevNull(benchmark::State& state) {
  const BitMap& bm = picture();
  const auto width = static_cast<int32_t>(kWidth);
  for (auto _ : state) {
    if (save_bitmap_as_html("/dev/null", &bm, &width) != 1) state.SkipWithError("write failed");
  }
  // A device has no file size to ask for, so the output is calculated: 105 bytes once, 10 per row
  // and 49 per pixel, or 294020105 bytes per iteration. These numbers must follow any change to
  // the markup.
  state.SetBytesProcessed(static_cast<int64_t>(105 + kHeight * (10 + 49 * kWidth)) * state.iterations());
  state.counters["pixels/s"] = benchmark::Counter(double{kWidth} * kHeight,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PngWriter(benchmark::State& state) {
  const BitMap& bm = picture();
  const std::string path = out_path("out.png");
  for (auto _ : state) {
    if (save_bitmap_as_png(path.c_str(), &bm, kWidth, nullptr) != 0) state.SkipWithError("write failed");
  }
  report(state, path);
}

void BM_PngPlainLibpng(benchmark::State& state) {
  const BitMap& bm = picture();
  const std::string path = out_path("plain.png");
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a fatal error by jumping back here. The jump
    // buffer belongs to the write struct, so it is set again for each new one.
    if (setjmp(png_jmpbuf(png))) {
      state.SkipWithError("libpng failed");
      break;
    }
    png_init_io(png, f);
    // -1 asks zlib for its default level.
    png_set_compression_level(png, -1);
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Software");
    text.text = const_cast<char*>("Dravendel Computers");
    text.text_length = 19;
    // Text set before png_write_info goes out ahead of the image data.
    png_set_text(png, info, &text, 1);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < kHeight; ++y) png_write_row(png, bm.row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes what stdio still holds, so it belongs inside the timed loop.
    std::fclose(f);
  }
  report(state, path);
}

void BM_JpegWriter(benchmark::State& state) {
  const BitMap& bm = picture();
  const std::string path = out_path("out.jpg");
  for (auto _ : state) {
    // The baseline below repeats the 80 as its quality and the 0 as its smoothing factor; change
    // them together.
    if (save_bitmap_as_jpg(path.c_str(), &bm, kWidth, nullptr, 80, 0) != 0) state.SkipWithError("write failed");
  }
  report(state, path);
}

void BM_JpegPlainLibjpeg(benchmark::State& state) {
  const BitMap& bm = picture();
  const std::string path = out_path("plain.jpg");
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it. The standard one prints a message and exits the process, hence no failure branch
    // here.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. They also reset quality and
    // smoothing, so both are set afterwards.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 80, TRUE);
    cinfo.smoothing_factor = 0;
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline. The
    // length leaves out the terminating zero.
    jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>("Dravendel Computers"), 19);
    for (uint32_t y = 0; y < kHeight; ++y) {
      JSAMPROW row = const_cast<JSAMPROW>(bm.row(y));
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
  }
  report(state, path);
}

void BM_IffWriter(benchmark::State& state) {
  const BitMap& bm = picture();
  const std::string path = out_path("out.iff");
  const auto width = static_cast<int32_t>(kWidth);
  for (auto _ : state) {
    if (save_bitmap_as_iff(path.c_str(), &bm, &width) != 1) state.SkipWithError("write failed");
  }
  report(state, path);
}

// Rates use wall-clock time, so waiting for the disk counts, which CPU time would leave out.
BENCHMARK(BM_HtmlWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HtmlWriterToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngPlainLibpng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegPlainLibjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IffWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
