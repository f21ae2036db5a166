// A source file comes into memory byte for byte at every size, in one piece or in several
// read at once, and a file that changes size while it is read gives the bytes a plain read
// in order would give, never a gap or a piece of another moment's file in the wrong place.
#include "picture/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/threads.h"
#include "fixtures.h"

namespace {

using fixtures::TempDir;
using fixtures::write_file;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Every 4-byte word different, so a piece read to the wrong place shows.
std::vector<uint8_t> pattern(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x9E3779B9u;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

class Budget {
 public:
  explicit Budget(unsigned threads) { set_picture_thread_budget(threads); }
  ~Budget() { set_picture_thread_budget(0); }
};

TEST(FileBytes, AreTheFileByteForByteAtEverySizeOnOneThreadOrMore) {
  TempDir dir;
  // Empty, small (malloc), from the first mapped size on, and sizes that several readers
  // split into pieces that are not all the same.
  const std::size_t sizes[] = {0, 1, 65537, 4 * kMiB - 1, 4 * kMiB, 17 * kMiB + 3, 33 * kMiB + 12345};
  for (const unsigned threads : {1u, 8u}) {
    const Budget budget(threads);
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << threads << " threads");
      const std::vector<uint8_t> want = pattern(size);
      const std::string path = dir.file("f" + std::to_string(size));
      write_file(path, want);
      FileBytes got;
      std::string reason;
      ASSERT_TRUE(read_file_bytes(path.c_str(), &got, &reason, std::size_t{1} << 30)) << reason;
      EXPECT_TRUE(same(got.bytes(), want));
    }
  }
}

TEST(FileBytes, AFileBeyondTheLimitIsNotRead) {
  TempDir dir;
  const std::string path = dir.file("big");
  write_file(path, pattern(5 * kMiB));
  FileBytes got;
  std::string reason;
  EXPECT_FALSE(read_file_bytes(path.c_str(), &got, &reason, 5 * kMiB - 1));
  EXPECT_EQ(reason, "too large: file of 5242880 bytes");
  EXPECT_TRUE(got.bytes().empty());
}

TEST(FileBytes, AFileThatShrinksAndGrowsWhileReadGivesWhatAReadInOrderWould) {
  TempDir dir;
  const std::string path = dir.file("moving");
  const std::size_t full = 24 * kMiB + 777, half = 9 * kMiB + 5;
  const std::vector<uint8_t> original = pattern(full);
  write_file(path, original);
  // Cut to `half` and lengthened again with zeros, over and over: whatever moment a read
  // meets, the file is the original's first half followed by original bytes or zeros.
  std::atomic<bool> done{false};
  std::thread mover([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    while (!done.load()) {
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(half)), 0);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(full)), 0);
    }
    ::close(fd);
  });
  const Budget budget(4);
  for (int round = 0; round < 40; ++round) {
    FileBytes got;
    std::string reason;
    ASSERT_TRUE(read_file_bytes(path.c_str(), &got, &reason, std::size_t{1} << 30)) << reason;
    const std::span<const uint8_t> b = got.bytes();
    ASSERT_LE(b.size(), full);
    ASSERT_GE(b.size(), half);
    ASSERT_TRUE(same(b.first(half), std::span(original).first(half))) << round;
    std::size_t odd = 0;
    for (std::size_t i = half; i < b.size(); ++i) odd += b[i] != 0 && b[i] != original[i];
    ASSERT_EQ(odd, 0u) << round;
  }
  done = true;
  mover.join();
}

}  // namespace
