/*
 * Runs one decode in a forked child and turns whatever becomes of it into a ChildOutcome. Two
 * pieces of shared memory join the processes: an anonymous page for progress and verdict, and a
 * memfd file that holds the packed rows followed by the extra bytes. The child writes through
 * ChildSink, then stores its verdict and sets `done` last; the parent waits, kills it on a stop
 * request or past the deadline, and reads the results once it has ended. take_picture checks the
 * size the child claims against the file before it copies the rows into the parent's bitmap.
 */
#include "picture/child_decode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "picture/stop_request.h"

// The page both processes see: the child's progress while it runs, its verdict at the end.
struct ChildShared {
  std::atomic<uint64_t> pixels{0};
  std::atomic<uint32_t> identified{0};
  std::atomic<uint32_t> done{0};  // set last: what follows is complete
  int32_t verdict = 0;
  uint32_t width = 0, height = 0;
  uint32_t has_picture = 0;
  uint64_t extra_size = 0;
  uint32_t reason_size = 0;
  char reason[2000] = {};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "atomics in memory shared by two processes must be lock-free");

namespace {

// pwrite or pread until all of it is done.
template <typename Transfer, typename Byte>
bool transfer_all(Transfer transfer, int fd, Byte* data, std::size_t size, off_t at) {
  // One call may move fewer bytes than asked, so pointer, count and offset advance together. A
  // return of 0, such as pread at the end of the file, counts as failure; otherwise the loop would
  // never end.
  while (size > 0) {
    const ssize_t n = transfer(fd, data, std::min<std::size_t>(size, 1 << 30), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, std::size_t size, off_t at) {
  return transfer_all(::pwrite, fd, data, size, at);
}

bool read_all(int fd, uint8_t* data, std::size_t size, off_t at) {
  return transfer_all(::pread, fd, data, size, at);
}

[[noreturn]] void run_child(pid_t parent, ChildShared* shared, int pixels_fd,
                            const std::function<int(ChildSink&, std::string*)>& decode) {
  // Dies with the parent; and a parent already gone leaves nobody to report to.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Tested after prctl: a parent that died before the request was in place sends no signal, but
  // then getppid no longer gives its pid.
  if (::getppid() != parent) ::_exit(1);
  // A crash is the parent's to report: no core file, no handler of the parent's (a
  // sanitizer's or a fuzzer's would report it as the parent's own).
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  sigset_t crashes;
  sigemptyset(&crashes);
  for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP}) {
    ::signal(s, SIG_DFL);
    sigaddset(&crashes, s);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &crashes, nullptr);

  ChildSink sink(shared, pixels_fd);
  std::string reason;
  int verdict = 0;
  // An exception must not unwind into the copied frames of the parent's code; exit status 1
  // without `done` reads as a crash there.
  try {
    verdict = decode(sink, &reason);
  } catch (...) {
    ::_exit(1);
  }
  shared->verdict = verdict;
  // Cut to the 2000 bytes of the array and stored without a terminator, so the size has to travel
  // with it.
  shared->reason_size = static_cast<uint32_t>(std::min(reason.size(), sizeof shared->reason));
  std::memcpy(shared->reason, reason.data(), shared->reason_size);
  shared->done.store(1, std::memory_order_release);
  // No exit handlers, no destructors: they belong to the parent (its windows, its files).
  ::_exit(0);
}

// Only whole millions count: with the default deadline 2,500,000 pixels give 30 s + 2 x 1 s = 32
// s.
std::chrono::milliseconds allowed(const ChildDeadline& deadline, uint64_t pixels) {
  return deadline.base + deadline.per_megapixel * static_cast<int64_t>(pixels / 1'000'000);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;  // reaped elsewhere (SIGCHLD ignored)
  }
  return status;
}

// The picture the child put, into a bitmap of the parent's. The shared file's pages are given
// back as they are copied, so the two copies never coexist whole.
bool take_picture(const ChildShared& shared, int fd, std::size_t limit_bytes, DecodedPicture* out,
                  std::vector<uint8_t>* extra, std::string* reason) {
  const uint32_t w = shared.width, h = shared.height;
  if (!check_picture_size(w, h, limit_bytes, reason)) return false;
  const std::size_t row_bytes = std::size_t{w} * 3;
  // The file must be exactly rows plus extra: 100 x 50 pixels with 20 extra bytes make 300 x 50 +
  // 20 = 15,020 bytes. A shorter file would raise SIGBUS in the parent once the mapping is read
  // past its end.
  const uint64_t pixel_bytes = uint64_t{row_bytes} * h;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || shared.extra_size > limit_bytes ||
      static_cast<uint64_t>(st.st_size) != pixel_bytes + shared.extra_size) {
    *reason = "damaged data: the decoder handed over no whole picture";
    return false;
  }
  extra->resize(shared.extra_size);
  if (!read_all(fd, extra->data(), extra->size(), static_cast<off_t>(pixel_bytes))) {
    *reason = "damaged data: the decoder handed over no whole picture";
    return false;
  }
  DecodedPicture picture;
  if (!alloc_picture(&picture, w, h, reason)) return false;
  void* mapped = ::mmap(nullptr, pixel_bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    *reason = "out of memory";
    return false;
  }
  const auto* rows = static_cast<const uint8_t*>(mapped);
  constexpr std::size_t kGiveBack = std::size_t{16} << 20;
  std::size_t given_back = 0;
  for (uint32_t y = 0; y < h; ++y) {
    const std::size_t at = std::size_t{y} * row_bytes;
    std::memcpy(picture.bitmap->row(y), rows + at, row_bytes);
    // Rows before `at` are copied already, so their pages can go, at least 16 MiB at a time to
    // keep the calls few. With 3,000-byte rows the first call comes at row 5,593. Keeping the
    // file's size keeps the mapping valid to its end.
    if (at - given_back >= kGiveBack) {
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(given_back),
                  static_cast<off_t>(at - given_back));
      given_back = at;
    }
  }
  ::munmap(mapped, pixel_bytes);
  *out = std::move(picture);
  return true;
}

struct Mapped {
  void* address;
  ~Mapped() {
    if (address != MAP_FAILED) ::munmap(address, sizeof(ChildShared));
  }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The count is stored before the flag is released, so a parent that sees the flag also sees the
// count. The count alone feeds the deadline and needs no ordering.
void ChildSink::identified(uint64_t pixels) {
  shared_->pixels.store(pixels, std::memory_order_relaxed);
  shared_->identified.store(1, std::memory_order_release);
}

uint8_t* ChildSink::picture(uint32_t width, uint32_t height, std::span<const uint8_t> extra,
                            std::string* reason) {
  // The pixels come first in the file and the extra bytes directly behind them, the layout
  // take_picture relies on.
  const std::size_t size = std::size_t{width} * 3 * height;
  // Left mapped: the child's exit unmaps it.
  void* rows = MAP_FAILED;
  if (size > 0 && ::ftruncate(pixels_fd_, static_cast<off_t>(size + extra.size())) == 0 &&
      write_all(pixels_fd_, extra.data(), extra.size(), static_cast<off_t>(size)))
    rows = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, pixels_fd_, 0);
  if (rows == MAP_FAILED) {
    *reason = "out of memory";
    return nullptr;
  }
  shared_->width = width;
  shared_->height = height;
  shared_->extra_size = extra.size();
  shared_->has_picture = 1;
  return static_cast<uint8_t*>(rows);
}

ChildOutcome decode_in_child(const std::function<int(ChildSink&, std::string*)>& decode,
                             DecodedPicture* out, std::string* reason, std::size_t limit_bytes,
                             ChildDeadline deadline) {
  ChildOutcome outcome;
  const Fd pixels{::memfd_create("picarello-decoded", MFD_CLOEXEC)};
  const Mapped page{::mmap(nullptr, sizeof(ChildShared), PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS, -1, 0)};
  if (pixels.fd < 0 || page.address == MAP_FAILED) {
    *reason = "out of memory";
    return outcome;
  }
  // Constructed before the fork, so both processes start from the same initialised atomics.
  auto* shared = new (page.address) ChildShared;

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *reason = errno == ENOMEM ? "out of memory"
                              : "cannot read this format: no process may be started for its decoder";
    return outcome;
  }
  // run_child never returns; everything below runs in the parent alone.
  if (pid == 0) run_child(parent, shared, pixels.fd, decode);

  // A pidfd wakes the wait the moment the child ends; without one (an old kernel) it polls.
  const Fd watch{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  int nap_ms = 1;
  for (;;) {
    // Asked before the stop request and the deadline, so a child that has already ended is judged
    // by its result and not killed.
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    const bool stop = stop_requested();
    if (stop || std::chrono::steady_clock::now() - start >
                    allowed(deadline, shared->pixels.load(std::memory_order_relaxed))) {
      ::kill(pid, SIGKILL);
      // Waits for the killed child, which leaves no zombie and means `identified` can no longer
      // change when it is read next.
      reap(pid);
      outcome.identified = shared->identified.load(std::memory_order_acquire) != 0;
      outcome.end = stop ? ChildOutcome::End::Stopped : ChildOutcome::End::TimedOut;
      return outcome;
    }
    // Wakes at the child's end, or after 50 ms to look at the stop request and the deadline again.
    if (watch.fd >= 0) {
      pollfd p{watch.fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    } else {
      const timespec nap{0, nap_ms * 1'000'000L};
      ::nanosleep(&nap, nullptr);
      // The naps grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms, so a short decode is noticed
      // quickly and a long one costs little.
      nap_ms = std::min(nap_ms * 2, 50);
    }
  }

  outcome.identified = shared->identified.load(std::memory_order_acquire) != 0;
  // Both the flag and a normal exit are needed. With status -1 the exit status was lost to another
  // reaper, and the flag has to do alone.
  const bool finished = shared->done.load(std::memory_order_acquire) != 0 &&
                        (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
  if (!finished) {
    outcome.end = stop_requested() ? ChildOutcome::End::Stopped : ChildOutcome::End::Crashed;
    return outcome;
  }
  if (shared->has_picture != 0 && !take_picture(*shared, pixels.fd, limit_bytes, out, &outcome.extra, reason)) {
    outcome.end = ChildOutcome::End::Failed;
    return outcome;
  }
  outcome.end = ChildOutcome::End::Returned;
  outcome.verdict = shared->verdict;
  // The size is clamped again on this side, as the page's contents are the child's word.
  reason->assign(shared->reason, std::min<std::size_t>(shared->reason_size, sizeof shared->reason));
  return outcome;
}
