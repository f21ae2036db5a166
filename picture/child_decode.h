// A decode run in a child process, for a library that a hostile file can crash or send round
// a loop for good. The child shares the file's bytes (copy on write) and hands back a verdict,
// a reason and a 24-bit picture through memory of its own; its crash, its hang past a
// deadline, or a stop request (the child is killed) becomes an outcome here, never the
// program's end.
//
// The child is forked from a program that may run other threads, so the decode must keep to
// what fork leaves working: its own allocations, its library, threads it starts itself. It
// must not wait on anything another thread of the parent may hold (Qt, the module loader).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "picture/decoded_picture.h"

struct ChildShared;

// The decode's side, in the child.
class ChildSink {
 public:
  explicit ChildSink(ChildShared* shared, int pixels_fd) : shared_(shared), pixels_fd_(pixels_fd) {}

  // The file is known and will be decoded to about `pixels` pixels: a crash from here on is
  // the file's damage, not doubt about its kind, and the deadline grows with the work.
  void identified(uint64_t pixels);

  // Room for the picture the parent takes over: `height` rows of width x 3 bytes, packed,
  // top first, to be filled before the decode returns; `extra` goes along as it is (a colour
  // profile, say). Null with a reason when there is no room.
  uint8_t* picture(uint32_t width, uint32_t height, std::span<const uint8_t> extra,
                   std::string* reason);

 private:
  ChildShared* shared_;
  int pixels_fd_;
};

struct ChildOutcome {
  enum class End {
    Returned,  // the decode returned `verdict`; a picture it put is in *out
    Crashed,   // killed by a signal or gone without a verdict
    TimedOut,  // still running at the deadline, killed
    Stopped,   // a stop request (stop_request.h) came first, killed
    Failed,    // no process could be made, or its picture not taken over; the reason says why
  };
  End end = End::Failed;
  int verdict = 0;
  bool identified = false;  // ChildSink::identified was called
  std::vector<uint8_t> extra;  // what came along with the picture
};

// How long a decode may take: `base`, plus `per_megapixel` for each million pixels the child
// says it decodes.
struct ChildDeadline {
  std::chrono::milliseconds base{30'000};
  std::chrono::milliseconds per_megapixel{1'000};
};

// Runs decode(sink, reason) in a child and waits for it. On Returned, *reason is the child's
// reason and *out the picture it made, if any (otherwise untouched). A picture is taken over
// only within limit_bytes (check_picture_size), whatever the child says.
ChildOutcome decode_in_child(const std::function<int(ChildSink&, std::string*)>& decode,
                             DecodedPicture* out, std::string* reason, std::size_t limit_bytes,
                             ChildDeadline deadline = {});
