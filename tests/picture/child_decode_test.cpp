// Decoding in a child process: a picture comes back whole, a child that made one serves the
// next decode, and every way a child can go wrong (a crash, an abort, an exception, an exit
// without a verdict, a hang, a stop) ends as an outcome of the program, which goes on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/stop_request.h"
#include "picture/sandbox/child_decode.h"

namespace {

using End = ChildOutcome::End;

// What a test's decoder is to do, sent to the child as the file.
struct Orders {
  uint32_t width = 0, height = 0;
  uint8_t seed = 0;
  uint32_t extra_size = 0;
  uint64_t identify_pixels = 0;
  uint32_t sleep_ms = 0;
  int fault = 0;  // kinds below
};
enum Fault {
  kNone, kWildWrite, kSegv, kAbort, kThrow, kBadAlloc, kExit, kHang, kLongReason,
  kAllocate, kAbortWithoutMemory, kExitWithoutMemory, kStopHelper, kTellPreparation
};

// Set by the helper's preparation, so that its children are born with it.
int prepared = 0;

std::vector<uint8_t> as_file(const Orders& orders) {
  std::vector<uint8_t> file(sizeof orders);
  std::memcpy(file.data(), &orders, sizeof orders);
  return file;
}

std::vector<uint8_t> pattern(uint32_t width, uint32_t height, uint8_t seed) {
  std::vector<uint8_t> rows(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 7 + seed + i / 4099);
  return rows;
}

void wild_write() {
  volatile uintptr_t where = 64;  // unmapped, and unknown to the compiler
  *reinterpret_cast<volatile int*>(where) = 1;
}

// Does what it is told; the reason names the process it ran in.
int obey(std::span<const uint8_t> file, ChildSink& sink, std::string* reason, std::size_t limit) {
  Orders o;
  if (file.size() != sizeof o) return -1;
  std::memcpy(&o, file.data(), sizeof o);
  if (o.identify_pixels > 0) sink.identified(o.identify_pixels);
  if (o.sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.sleep_ms));
  switch (o.fault) {
    case kWildWrite: wild_write(); break;
    case kSegv: ::raise(SIGSEGV); break;
    case kAbort: std::abort();
    case kThrow: throw std::runtime_error("lost");
    case kBadAlloc: throw std::bad_alloc();
    case kExit: ::_exit(0);
    case kHang: for (;;) ::pause();
    case kLongReason: *reason = std::string(5000, 'x'); return 2;
    case kAllocate: {
      // Far past twice the limit, and touched.
      const std::size_t size = limit * 4 + (std::size_t{768} << 20);
      std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
      std::memset(block.get(), 1, size);
      return block[size / 2];
    }
    case kTellPreparation: *reason = std::to_string(prepared); return 3;
    case kAbortWithoutMemory: errno = ENOMEM; std::abort();
    case kExitWithoutMemory: errno = EAGAIN; std::exit(1);
    default: break;
  }
  *reason = std::to_string(::getpid());
  if (o.width == 0) return 3;
  const std::vector<uint8_t> extra(o.extra_size, 0x5a);
  uint8_t* rows = sink.picture(o.width, o.height, extra, reason);
  if (rows == nullptr) return -1;
  const std::vector<uint8_t> made = pattern(o.width, o.height, o.seed);
  std::memcpy(rows, made.data(), made.size());
  return 7;
}

struct Done {
  ChildOutcome outcome;
  DecodedPicture picture;
  std::string reason = "before";
};

Done run(const Orders& orders, std::size_t limit = kDefaultDecodeLimit, ChildDeadline deadline = {}) {
  Done r;
  r.outcome = decode_in_child(obey, as_file(orders), &r.picture, &r.reason, limit, deadline);
  return r;
}

void expect_pattern(const DecodedPicture& picture, uint32_t width, uint32_t height, uint8_t seed) {
  ASSERT_TRUE(picture.bitmap);
  ASSERT_EQ(picture.width, width);
  ASSERT_EQ(picture.height, height);
  const std::vector<uint8_t> rows = pattern(width, height, seed);
  const std::size_t row_bytes = std::size_t{width} * 3;
  for (uint32_t y = 0; y < height; ++y)
    ASSERT_EQ(std::memcmp(picture.bitmap->row(y), rows.data() + y * row_bytes, row_bytes), 0)
        << "row " << y;
}

TEST(ChildDecode, HandsBackVerdictReasonAndPicture) {
  // 4000 x 3000 spans several of the program's give-back steps.
  for (const auto& [width, height, extra] : {std::tuple{3u, 2u, 0u}, std::tuple{4000u, 3000u, 70'000u}}) {
    const Done r = run({.width = width, .height = height, .seed = 9, .extra_size = extra,
                       .identify_pixels = uint64_t{width} * height});
    EXPECT_EQ(r.outcome.end, End::Returned);
    EXPECT_EQ(r.outcome.verdict, 7);
    EXPECT_TRUE(r.outcome.identified);
    EXPECT_EQ(r.outcome.extra, std::vector<uint8_t>(extra, 0x5a));
    expect_pattern(r.picture, width, height, 9);
  }
}

TEST(ChildDecode, AVerdictWithoutPictureLeavesTheResultAlone) {
  const Done r = run({.fault = kLongReason});
  EXPECT_EQ(r.outcome.end, End::Returned);
  EXPECT_EQ(r.outcome.verdict, 2);
  EXPECT_FALSE(r.outcome.identified);
  EXPECT_FALSE(r.picture.bitmap);
  // Longer than the shared page keeps: cut, not lost.
  EXPECT_GT(r.reason.size(), 100u);
  EXPECT_LE(r.reason.size(), 5000u);
  EXPECT_EQ(r.reason.find_first_not_of('x'), std::string::npos);
}

TEST(ChildDecode, AChildThatGoesWrongIsAnOutcome) {
  struct Case {
    const char* name;
    int fault;
    uint64_t identify_pixels;
    End end;
    const char* reason;
  };
  const Case cases[] = {
      {"a wild write", kWildWrite, 0, End::Crashed, "before"},
      {"SIGSEGV after identifying", kSegv, 100, End::Crashed, "before"},
      {"abort", kAbort, 100, End::Crashed, "before"},
      {"an exception", kThrow, 0, End::Crashed, "before"},
      {"memory running out", kBadAlloc, 100, End::Failed, "not enough memory to decode"},
      {"an exit without a verdict", kExit, 100, End::Crashed, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Done r = run({.identify_pixels = c.identify_pixels, .fault = c.fault});
    EXPECT_EQ(r.outcome.end, c.end);
    EXPECT_EQ(r.outcome.identified, c.identify_pixels > 0);
    EXPECT_FALSE(r.picture.bitmap);
    EXPECT_EQ(r.reason, c.reason);
  }
}

// A good file is not called damaged for want of memory: a decoder that allocates past the
// child's ceiling fails there, and one that ends the process on a failed allocation (an
// abort, a library's exit) is reported as having run out.
TEST(ChildDecode, MemoryRunningOutInTheChildIsSaidSo) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  for (const int fault : {kAllocate, kAbortWithoutMemory, kExitWithoutMemory}) {
    SCOPED_TRACE(fault);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's allocator ends the process with its own report instead.
    if (fault == kAllocate) continue;
#endif
    const Done r = run({.fault = fault}, kLimit);
    EXPECT_EQ(r.outcome.end, End::Failed);
    EXPECT_EQ(r.reason, "not enough memory to decode");
  }
  // And a child that ran out leaves none of it behind for the next.
  const Done next = run({.width = 2, .height = 2}, kLimit);
  EXPECT_EQ(next.outcome.end, End::Returned);
}

// The parent of a process, or 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  std::sscanf(text.c_str() + end + 1, " %c %d", &state, &parent);
  return state == 'Z' ? 0 : parent;
}

// The helper that forks the children of the decoders in this file.
pid_t helper_of_this_file() {
  const Done r = run({.width = 1, .height = 1});
  return parent_of(std::stoi(r.reason));
}

// A helper that does not answer (stopped) is replaced, and one that is killed is reaped at
// once rather than left a zombie.
TEST(ChildDecode, AStoppedOrKilledHelperIsReplaced) {
  const pid_t stopped = helper_of_this_file();
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  // No waiting child is left after a decode without a picture: a new one is asked for.
  run({});
  const Done after_stop = run({.width = 2, .height = 2});
  EXPECT_EQ(after_stop.outcome.end, End::Returned);
  const pid_t killed = parent_of(std::stoi(after_stop.reason));
  EXPECT_NE(killed, stopped);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  for (int i = 0; i < 200 && std::filesystem::exists("/proc/" + std::to_string(killed)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(killed))) << "not reaped";
  run({});
  EXPECT_EQ(run({.width = 2, .height = 2}).outcome.end, End::Returned);
}

// A child killed by someone else is not a damaged file.
TEST(ChildDecode, AChildKilledFromOutsideIsSaidSo) {
  const pid_t helper = helper_of_this_file();
  ASSERT_GT(helper, 0);
  std::thread killer([helper] {
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::ifstream status("/proc/" + name + "/status");
        std::string line;
        bool sleeping = false;
        while (std::getline(status, line)) sleeping |= line.rfind("State:\tS", 0) == 0;
        if (parent_of(pid) == helper && sleeping && ::kill(pid, SIGKILL) == 0) return;
      }
    }
  });
  // Both the waiting child (a picture made) and a new one may be the one that hangs.
  const Done r = run({.identify_pixels = 100, .fault = kHang});
  killer.join();
  EXPECT_EQ(r.outcome.end, End::Failed);
  EXPECT_EQ(r.reason, "the decoder was ended from outside");
}

// A child that made a picture takes the next decode; one that made none, or went wrong, is
// replaced. The reason names the child's process.
TEST(ChildDecode, OnlyAChildThatMadeAPictureDecodesAgain) {
  const Orders picture{.width = 2, .height = 2};
  const std::string first = run(picture).reason;
  EXPECT_NE(first, std::to_string(::getpid()));
  EXPECT_EQ(run(picture).reason, first);
  EXPECT_EQ(run({}).reason, first);  // no picture: this child goes
  const std::string second = run(picture).reason;
  EXPECT_NE(second, first);
  EXPECT_EQ(run({.fault = kSegv}).outcome.end, End::Crashed);
  const Done after = run({.width = 5, .height = 4, .seed = 1});
  EXPECT_EQ(after.outcome.end, End::Returned);
  EXPECT_NE(after.reason, second);
  expect_pattern(after.picture, 5, 4, 1);
}

// A fork of the program starts a helper of its own rather than talk to the original's
// children, and the original's go on.
TEST(ChildDecode, AForkOfTheProgramHasChildrenOfItsOwn) {
  const Orders picture{.width = 3, .height = 2, .seed = 4};
  ASSERT_EQ(run(picture).outcome.end, End::Returned);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const Done r = run(picture);
    ::_exit(r.outcome.end == End::Returned && r.picture.bitmap ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Done after = run(picture);
  EXPECT_EQ(after.outcome.end, End::Returned);
  expect_pattern(after.picture, 3, 2, 4);
}

// A helper's preparation is what its children start from; with a limit of one child, decodes
// asked for at once wait for it in turn, and all come back.
TEST(ChildDecode, APreparedHelperAndALimitOfChildren) {
  // In a fork of the test, whose helper is forked after both are set.
  const pid_t pid = ::fork();
  if (pid == 0) {
    set_child_helper_preparation(obey, +[] { prepared = 42; });
    set_child_limit(obey, 1);
    constexpr int kThreads = 4;
    std::vector<Done> runs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        runs[t] = run({.width = 8, .height = 8, .seed = static_cast<uint8_t>(t), .sleep_ms = 50});
      });
    }
    for (std::thread& thread : threads) thread.join();
    bool ok = true;
    for (int t = 0; t < kThreads; ++t) {
      ok = ok && runs[t].outcome.end == End::Returned && runs[t].picture.bitmap &&
           runs[t].reason == runs[0].reason;  // the one child did them all
    }
    ok = ok && run({.fault = kTellPreparation}).reason == "42" && prepared == 0;
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ChildDecode, AHangEndsAtItsDeadlineWhichGrowsWithThePicture) {
  using std::chrono::milliseconds;
  const ChildDeadline deadline{milliseconds(100), milliseconds(150)};
  for (const uint64_t pixels : {uint64_t{0}, uint64_t{4'000'000}}) {
    const auto start = std::chrono::steady_clock::now();
    const Done r = run({.identify_pixels = pixels, .fault = kHang}, kDefaultDecodeLimit, deadline);
    EXPECT_EQ(r.outcome.end, End::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              deadline.base + deadline.per_megapixel * static_cast<int>(pixels / 1'000'000));
  }
  EXPECT_EQ(run({}).outcome.end, End::Returned);
}

TEST(ChildDecode, AStopRequestKillsTheChild) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_stop(SIGINT);
  });
  const Done r = run({.fault = kHang});
  stopper.join();
  clear_stop_request();
  EXPECT_EQ(r.outcome.end, End::Stopped);
  EXPECT_EQ(run({}).outcome.end, End::Returned);
}

TEST(ChildDecode, APicturePastTheLimitIsNotTakenOver) {
  const Done r = run({.width = 100, .height = 100}, 1000);
  EXPECT_EQ(r.outcome.end, End::Failed);
  EXPECT_EQ(r.reason, "too large: 100 x 100");
  EXPECT_FALSE(r.picture.bitmap);
}

// Decodes on several threads at once, as a batch does: each child's end wakes its own
// thread, and each picture goes to the thread that asked for it.
TEST(ChildDecode, ChildrenOfSeveralThreadsKeepToTheirOwn) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<Done> runs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The first is still running while the others end.
      runs[t] = run({.width = 64, .height = 40u + t, .seed = static_cast<uint8_t>(t),
                     .sleep_ms = t == 0 ? 300u : 0u});
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(runs[t].outcome.end, End::Returned);
    expect_pattern(runs[t].picture, 64, 40u + t, static_cast<uint8_t>(t));
  }
}

}  // namespace
