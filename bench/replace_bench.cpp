// What the ways of replacing an existing 24 MB file cost through the file layer: a new file,
// a rename over a file with one name, and a rewrite in place (the file has a second hard
// link), which also copies the new contents and keeps a synced copy of the old ones.
// Reported: bytes of the new file per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "convert/dos_file.h"

namespace {

constexpr std::size_t kSize = std::size_t{24} << 20;

const std::vector<uint8_t>& contents() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kSize);
    uint32_t seed = 7;
    for (uint8_t& v : b) v = static_cast<uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
    return b;
  }();
  return bytes;
}

std::string scratch() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "picarello-replace-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

bool write_once(const std::string& path) {
  BPTR f = Open(path.c_str(), MODE_NEWFILE);
  if (f == nullptr) return false;
  const std::vector<uint8_t>& data = contents();
  const bool ok = FWrite(f, data.data(), static_cast<uint32_t>(data.size()), 1) == 1;
  if (ok) SetFileComplete(f);
  return Close(f) == DOSTRUE && ok;
}

enum class Kind { New, Rename, InPlace };

void replace(benchmark::State& state, Kind kind) {
  const std::string dir = scratch();
  const std::string path = dir + "/picture";
  if (kind != Kind::New) std::ofstream(path, std::ios::binary) << std::string(kSize, 'o');
  if (kind == Kind::InPlace) std::filesystem::create_hard_link(path, dir + "/other");
  for (auto _ : state) {
    if (kind == Kind::New) {
      state.PauseTiming();
      std::filesystem::remove(path);
      state.ResumeTiming();
    }
    if (!write_once(path)) state.SkipWithError(dos_error_text(IoErr()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  std::filesystem::remove_all(dir);
}

BENCHMARK_CAPTURE(replace, new_file, Kind::New)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(replace, rename, Kind::Rename)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(replace, in_place, Kind::InPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
