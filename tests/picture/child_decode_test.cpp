// Decoding in a child process: a picture comes back whole, and every way a child can go
// wrong (a crash, an abort, an exception, an exit without a verdict, a hang, a stop) ends as
// an outcome of the parent, which goes on.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "picture/child_decode.h"
#include "picture/stop_request.h"

namespace {

using End = ChildOutcome::End;
using Decode = std::function<int(ChildSink&, std::string*)>;

std::vector<uint8_t> pattern(uint32_t width, uint32_t height, uint8_t seed) {
  std::vector<uint8_t> rows(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 7 + seed + i / 4099);
  return rows;
}

void expect_pixels(const DecodedPicture& picture, const std::vector<uint8_t>& rows) {
  ASSERT_TRUE(picture.bitmap);
  const std::size_t row_bytes = std::size_t{picture.width} * 3;
  for (uint32_t y = 0; y < picture.height; ++y)
    ASSERT_EQ(std::memcmp(picture.bitmap->row(y), rows.data() + y * row_bytes, row_bytes), 0)
        << "row " << y;
}

void wild_write() {
  volatile uintptr_t where = 64;  // unmapped, and unknown to the compiler
  *reinterpret_cast<volatile int*>(where) = 1;
}

// A decode that never returns.
[[noreturn]] void sleep_for_good() {
  for (;;) ::pause();
}

// Makes the picture in the child the way a decoder does, with what goes along.
int make(ChildSink& sink, std::string* why, uint32_t width, uint32_t height,
         const std::vector<uint8_t>& rows, const std::vector<uint8_t>& extra = {}) {
  uint8_t* room = sink.picture(width, height, extra, why);
  if (room == nullptr) return -1;
  std::memcpy(room, rows.data(), rows.size());
  return 7;
}

TEST(ChildDecode, HandsBackVerdictReasonAndPicture) {
  // 4000 x 3000 spans several of the parent's give-back steps.
  const std::vector<uint8_t> profile(70'000, 0x5a);
  for (const auto& [width, height] : {std::pair{3u, 2u}, std::pair{4000u, 3000u}}) {
    const std::vector<uint8_t> rows = pattern(width, height, static_cast<uint8_t>(width));
    const std::vector<uint8_t> extra = width == 3 ? std::vector<uint8_t>{} : profile;
    DecodedPicture out;
    std::string reason;
    const ChildOutcome outcome = decode_in_child(
        [&](ChildSink& sink, std::string* why) {
          sink.identified(uint64_t{width} * height);
          *why = "fine";
          return make(sink, why, width, height, rows, extra);
        },
        &out, &reason, kDefaultDecodeLimit);
    EXPECT_EQ(outcome.end, End::Returned);
    EXPECT_EQ(outcome.verdict, 7);
    EXPECT_TRUE(outcome.identified);
    EXPECT_EQ(reason, "fine");
    EXPECT_EQ(outcome.extra, extra);
    ASSERT_EQ(out.width, width);
    ASSERT_EQ(out.height, height);
    expect_pixels(out, rows);
  }
}

TEST(ChildDecode, AVerdictWithoutPictureLeavesTheResultAlone) {
  DecodedPicture out;
  std::string reason;
  const ChildOutcome outcome = decode_in_child(
      [](ChildSink&, std::string* why) {
        *why = std::string(5000, 'x');  // longer than the shared page keeps
        return 2;
      },
      &out, &reason, kDefaultDecodeLimit);
  EXPECT_EQ(outcome.end, End::Returned);
  EXPECT_EQ(outcome.verdict, 2);
  EXPECT_FALSE(outcome.identified);
  EXPECT_FALSE(out.bitmap);
  EXPECT_GT(reason.size(), 100u);
  EXPECT_LE(reason.size(), 5000u);
  EXPECT_EQ(reason.find_first_not_of('x'), std::string::npos);
}

TEST(ChildDecode, AChildThatGoesWrongIsAnOutcome) {
  struct Case {
    const char* name;
    bool identify;
    void (*go_wrong)();
  };
  const Case cases[] = {
      {"a wild write", false, wild_write},
      {"SIGSEGV after identifying", true, [] { ::raise(SIGSEGV); }},
      {"abort", true, [] { std::abort(); }},
      {"an exception", false, [] { throw std::runtime_error("lost"); }},
      {"an exit without a verdict", true, [] { ::_exit(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPicture out;
    std::string reason = "before";
    const ChildOutcome outcome = decode_in_child(
        [&](ChildSink& sink, std::string*) -> int {
          if (c.identify) sink.identified(100);
          c.go_wrong();
          return 0;
        },
        &out, &reason, kDefaultDecodeLimit);
    EXPECT_EQ(outcome.end, End::Crashed);
    EXPECT_EQ(outcome.identified, c.identify);
    EXPECT_FALSE(out.bitmap);
    EXPECT_EQ(reason, "before");
  }
}

TEST(ChildDecode, AHangEndsAtItsDeadlineWhichGrowsWithThePicture) {
  using std::chrono::milliseconds;
  const ChildDeadline deadline{milliseconds(100), milliseconds(150)};
  for (const uint64_t pixels : {uint64_t{0}, uint64_t{4'000'000}}) {
    DecodedPicture out;
    std::string reason;
    const auto start = std::chrono::steady_clock::now();
    const ChildOutcome outcome = decode_in_child(
        [&](ChildSink& sink, std::string*) -> int {
          if (pixels > 0) sink.identified(pixels);
          sleep_for_good();
        },
        &out, &reason, kDefaultDecodeLimit, deadline);
    EXPECT_EQ(outcome.end, End::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              deadline.base + deadline.per_megapixel * static_cast<int>(pixels / 1'000'000));
  }
}

TEST(ChildDecode, AStopRequestKillsTheChild) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_stop(SIGINT);
  });
  DecodedPicture out;
  std::string reason;
  const ChildOutcome outcome = decode_in_child(
      [](ChildSink&, std::string*) -> int { sleep_for_good(); }, &out, &reason,
      kDefaultDecodeLimit);
  stopper.join();
  clear_stop_request();
  EXPECT_EQ(outcome.end, End::Stopped);
}

TEST(ChildDecode, APicturePastTheLimitIsNotTakenOver) {
  const std::vector<uint8_t> rows = pattern(100, 100, 1);
  DecodedPicture out;
  std::string reason;
  const ChildOutcome outcome = decode_in_child(
      [&](ChildSink& sink, std::string* why) { return make(sink, why, 100, 100, rows); },
      &out, &reason, 1000);
  EXPECT_EQ(outcome.end, End::Failed);
  EXPECT_EQ(reason, "too large: 100 x 100");
  EXPECT_FALSE(out.bitmap);
}

// Decodes on several threads at once, as a batch does: each child's end wakes its own parent
// thread, and each picture goes to the thread that asked for it.
TEST(ChildDecode, ChildrenOfSeveralThreadsKeepToTheirOwn) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<DecodedPicture> pictures(kThreads);
  std::vector<ChildOutcome> outcomes(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<uint8_t> rows = pattern(64, 40 + t, static_cast<uint8_t>(t));
      std::string reason;
      outcomes[t] = decode_in_child(
          [&](ChildSink& sink, std::string* why) {
            // The first is still running while the others end.
            if (t == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return make(sink, why, 64, 40 + t, rows) == 7 ? t : -1;
          },
          &pictures[t], &reason, kDefaultDecodeLimit);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(outcomes[t].end, End::Returned);
    EXPECT_EQ(outcomes[t].verdict, t);
    EXPECT_EQ(pictures[t].height, 40u + t);
    expect_pixels(pictures[t], pattern(64, 40 + t, static_cast<uint8_t>(t)));
  }
}

}  // namespace
