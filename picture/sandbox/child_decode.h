// Decoding in a child process, for a library that a hostile file can crash or send round a
// loop for good. The child gets the file's bytes and hands back a verdict, a reason and a
// 24-bit picture through shared memory; its crash, its hang past a deadline, or a stop request
// (the child is killed) becomes an outcome here, never the program's end.
//
// Children are kept between decodes, one for each decode running at once: a fresh process
// faults in every page its library touches, which costs a fifth of a HEIF decode. They are
// forked from a helper process forked once, at the first decode: a fork of the busy program
// would cost every one of its threads, and each child would keep whatever the program held
// at its fork. Only a child whose last decode made a picture is used again: one that crashed,
// hung, was stopped, or refused a file may have been left in a state no file should meet.
//
// A child is a fork of a program that may run other threads, so the decoder must keep to
// what fork leaves working: its own allocations, its library, threads it starts itself. It
// must not wait on anything another thread of the parent may hold (Qt, the module loader),
// and it is a plain function, since nothing of the caller's but the file reaches the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "picture/decoded_picture.h"

struct ChildShared;

// The decoder's side, in the child.
class ChildSink {
 public:
  ChildSink(ChildShared* shared, int pixels_fd) : shared_(shared), pixels_fd_(pixels_fd) {}
  ~ChildSink();
  ChildSink(const ChildSink&) = delete;
  ChildSink& operator=(const ChildSink&) = delete;

  // The file is known and will be decoded to about `pixels` pixels: a crash from here on is
  // the file's damage, not doubt about its kind, and the deadline grows with the work.
  void identified(uint64_t pixels);

  // Room for the picture the parent takes over: `height` rows of width x 3 bytes, packed,
  // top first, to be filled before the decoder returns; `extra` goes along as it is (a colour
  // profile, say). Null with a reason when there is no room.
  uint8_t* picture(uint32_t width, uint32_t height, std::span<const uint8_t> extra,
                   std::string* reason);

 private:
  ChildShared* shared_;
  int pixels_fd_;
  void* rows_ = nullptr;
  std::size_t rows_size_ = 0;
};

// Runs in the child: decodes `data` within limit_bytes, returns a verdict of the caller's. A
// function of the program's, or of a module opened before the first decode in a child (the
// children are forks of that moment).
using ChildDecoder = int (*)(std::span<const uint8_t> data, ChildSink& sink, std::string* reason,
                             std::size_t limit_bytes);

struct ChildOutcome {
  enum class End {
    Returned,  // the decoder returned `verdict`; a picture it made is in *out
    Crashed,   // killed by a signal or gone without a verdict
    TimedOut,  // still running at the deadline, killed
    Stopped,   // a stop request (stop_request.h) came first, killed
    Failed,    // no process could be had, or its picture not taken over; the reason says why
  };
  End end = End::Failed;
  int verdict = 0;
  bool identified = false;     // ChildSink::identified was called
  std::vector<uint8_t> extra;  // what came along with the picture
};

// How long a decode may take: `base`, plus `per_megapixel` for each million pixels the child
// says it decodes.
struct ChildDeadline {
  std::chrono::milliseconds base{30'000};
  std::chrono::milliseconds per_megapixel{1'000};
};

// Runs decode(data, sink, reason, limit_bytes) in a child and waits for it. On Returned,
// *reason is the child's reason and *out the picture it made, if any (otherwise untouched).
// A picture is taken over only within limit_bytes (check_picture_size), whatever the child
// says.
ChildOutcome decode_in_child(ChildDecoder decode, std::span<const uint8_t> data,
                             DecodedPicture* out, std::string* reason, std::size_t limit_bytes,
                             ChildDeadline deadline = {});

// What a reader says when its child made no picture.
struct ChildRefusal {
  const char* refused;    // returned without a picture and without a reason of its own
  const char* crashed;    // Crashed
  const char* timed_out;  // TimedOut
};

// True if the child returned verdict 1 with a picture in `result`; otherwise false with why in
// *reason: the child's own, "stopped", Failed's (already there), or the reader's texts.
bool child_made_picture(const ChildOutcome& outcome, const DecodedPicture& result,
                        const ChildRefusal& texts, std::string* reason);

// The same decode, hand-over and checks in this process, without a child: for the fuzz
// targets, whose sanitizers and coverage do not reach into a child. Returned or Failed.
ChildOutcome decode_in_this_process(ChildDecoder decode, std::span<const uint8_t> data,
                                    DecodedPicture* out, std::string* reason,
                                    std::size_t limit_bytes);

// Starts the helper of decode's children now, for a caller that knows no other thread of
// the program is running: a fork taken while other threads run copies whatever locks they
// hold at that moment (a sanitizer's allocator's, the loader's), and a child that meets one
// waits for good.
void start_child_helper(ChildDecoder decode);

// Something decode's helper runs once it is forked, before it forks any child, so that every
// child has what it readies (a library opened, say) instead of each doing it again. It sees
// no file's data. For helpers forked from now on.
void set_child_helper_preparation(ChildDecoder decode, void (*prepare)());

// The most children decode may have at once (0, the default: one for each decode asked for
// at the same time); beyond it a decode waits for a child to come back. For work so short
// that forking a child for it would cost more than the wait.
void set_child_limit(ChildDecoder decode, std::size_t limit);
