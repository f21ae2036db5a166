// Reading a source file into memory (picture/file_bytes.h) against the plain way, 64 KiB
// reads appended to a vector, on files of 45 MB (a 6000 x 4000 photo's PNG), 6 MB (its
// JPEG) and 1 KB, already in the page cache. Reported: MB/s; the 45 MB file on 1 thread and
// on every core this process may use.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/threads.h"
#include "picture/file_bytes.h"

namespace {

// The files, removed when the program ends.
struct Files {
  std::map<std::size_t, std::string> paths;
  ~Files() {
    for (const auto& [size, path] : paths) ::unlink(path.c_str());
  }
};

const std::string& file_of(std::size_t size) {
  static Files made;
  std::string& path = made.paths[size];
  if (!path.empty()) return path;
  std::string tmpl = (std::filesystem::temp_directory_path() / "picarello-read-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  std::vector<uint8_t> bytes(size);
  uint32_t x = 7;
  for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  path = tmpl;
  return path;
}

void BM_ReadInOrder(benchmark::State& state) {
  const std::string& path = file_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> data;
    data.reserve(static_cast<std::size_t>(state.range(0)));
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) data.insert(data.end(), chunk, chunk + n);
    ::close(fd);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_FileBytes(benchmark::State& state) {
  const std::string& path = file_of(static_cast<std::size_t>(state.range(0)));
  set_picture_thread_budget(static_cast<unsigned>(state.range(1)));
  for (auto _ : state) {
    FileBytes data;
    std::string reason;
    if (!read_file_bytes(path.c_str(), &data, &reason, std::size_t{1} << 30)) {
      state.SkipWithError(reason.c_str());
      break;
    }
    benchmark::DoNotOptimize(data.bytes().data());
  }
  set_picture_thread_budget(0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t kPng = 42300712, kJpeg = 5818029, kSmall = 1024;

BENCHMARK(BM_ReadInOrder)->Arg(kPng)->Arg(kJpeg)->Arg(kSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
// Threads 0: every available core.
BENCHMARK(BM_FileBytes)
    ->Args({kPng, 1})
    ->Args({kPng, 0})
    ->Args({kJpeg, 0})
    ->Args({kSmall, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
