#include "picture/sandbox/child_decode.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/stop_request.h"
#include "base/threads.h"

// The first page of a decode's result file, mapped by both processes: the child's progress
// while it runs, its verdict at the end. The picture, then what goes along, follow the page.
struct ChildShared {
  std::atomic<uint64_t> pixels{0};
  std::atomic<uint32_t> identified{0};
  std::atomic<uint32_t> done{0};  // set last: what follows is complete
  int64_t base_ms = 0, per_megapixel_ms = 0;
  int32_t verdict = 0;
  uint32_t width = 0, height = 0;
  uint32_t has_picture = 0;
  uint32_t out_of_memory = 0;  // the decoder ran out, and said no verdict
  uint64_t extra_size = 0;
  uint32_t reason_size = 0;
  char reason[2000] = {};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "atomics in memory shared by two processes must be lock-free");

namespace {

constexpr off_t kHeaderBytes = 4096;
static_assert(sizeof(ChildShared) <= kHeaderBytes);

// What the program asks of a child, with the file and the result file as descriptors.
struct Request {
  ChildDecoder decode;
  uint64_t size;
  uint64_t limit_bytes;
  uint32_t thread_budget;  // the asking thread's (threads.h)
};

// What the program asks of the helper that forks the children.
struct HelperAsk {
  enum : int32_t { Spawn, Reap } op;
  int32_t pid;
};

constexpr int kOwnSocket = 3;  // where a helper or a child keeps its end

constexpr char kNoProcess[] = "cannot read this format: no process may be started for its decoder";
constexpr char kNoMemory[] = "not enough memory to decode";

// Room in a child beyond what it holds at the start of a decode and twice the decoded-size
// limit: the decoder's code, its threads' stacks, its tables.
constexpr uint64_t kCeilingRoom = uint64_t{256} << 20;

// The decode a child is at, for its crash handlers; null between decodes.
ChildShared* current_decode = nullptr;

// pwrite or pread until all of it is done.
template <typename Transfer, typename Byte>
bool transfer_all(Transfer transfer, int fd, Byte* data, std::size_t size, off_t at) {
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

bool send_message(int socket, const void* message, std::size_t size, std::span<const int> fds) {
  iovec io{const_cast<void*>(message), size};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
  if (!fds.empty()) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &header, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

// One message of exactly `size` bytes and up to two descriptors (-1 where none came). False
// at the other end's close, or on anything else.
bool receive_message(int socket, void* message, std::size_t size, int (&fds)[2]) {
  fds[0] = fds[1] = -1;
  iovec io{message, size};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  int got = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (got < 2) {
        fds[got++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  if (n == static_cast<ssize_t>(size) && (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0)
    return true;
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return false;
}

// How long the helper may take to answer: it only forks and reaps.
constexpr auto kHelperAnswer = std::chrono::milliseconds(3000);

// receive_message once a message is there, within `limit` and while no stop is requested;
// false otherwise (nothing was read then).
bool receive_within(int socket, void* message, std::size_t size, int (&fds)[2],
                    std::chrono::milliseconds limit) {
  fds[0] = fds[1] = -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready > 0) return receive_message(socket, message, size, fds);
    if (ready < 0 && errno != EINTR) return false;
    if (stop_requested() || std::chrono::steady_clock::now() >= end) return false;
  }
}

// A helper or a child keeps nothing of the program's but its memory: no descriptor but its
// socket (a pipe held open would keep a reader of the program's output waiting), none of the
// program's signal handlers (a sanitizer's or a fuzzer's would report a crash as the
// program's own), no core file.
void become_helper(int socket) {
  if (socket != kOwnSocket) {
    ::dup2(socket, kOwnSocket);
    ::close(socket);
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0 && null != fd) ::dup2(null, fd);
  }
  if (::close_range(kOwnSocket + 1, ~0U, 0) != 0) {
    for (int fd = kOwnSocket + 1; fd < 65536; ++fd) ::close(fd);
  }
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  sigset_t wanted;
  sigemptyset(&wanted);
  for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP, SIGALRM}) {
    ::signal(s, SIG_DFL);
    sigaddset(&wanted, s);
  }
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_IGN);
  ::pthread_sigmask(SIG_UNBLOCK, &wanted, nullptr);
}

// The child's own deadline, for when the program is gone and cannot kill it.
void arm_alarm(const ChildShared& shared, uint64_t pixels) {
  const int64_t ms = shared.base_ms + shared.per_megapixel_ms * static_cast<int64_t>(pixels / 1'000'000);
  ::alarm(static_cast<unsigned>(std::clamp<int64_t>(ms / 1000 + 2, 2, 1'000'000)));
}

// A decoder that gives up on an allocation it could not make often ends the process rather
// than return (an abort, a trap, an exit from a library's thread start): the errno of the
// failed call is still there to tell it from damage.
extern "C" void on_crash(int signal_number) {
  if (current_decode != nullptr && errno == ENOMEM) current_decode->out_of_memory = 1;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

extern "C" void on_exit_in_decode() {
  if (current_decode != nullptr && (errno == ENOMEM || errno == EAGAIN)) current_decode->out_of_memory = 1;
}

// The private memory this process has mapped (what RLIMIT_DATA counts), 0 if unknown.
uint64_t data_in_use() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, "VmData:");
  return at == nullptr ? 0 : std::strtoull(at + 7, nullptr, 10) * 1024;
}

// A decoder that allocates past the ceiling fails in the child, whatever it asks for.
void set_memory_ceiling(uint64_t limit_bytes) {
  rlimit data{};
  if (::getrlimit(RLIMIT_DATA, &data) != 0) return;
  const uint64_t doubled = limit_bytes > (UINT64_MAX - kCeilingRoom) / 4 ? UINT64_MAX / 2 : limit_bytes * 2;
  const uint64_t wanted = data_in_use() + doubled + kCeilingRoom;
  data.rlim_cur = data.rlim_max == RLIM_INFINITY ? wanted : std::min<uint64_t>(wanted, data.rlim_max);
  ::setrlimit(RLIMIT_DATA, &data);
}

// A child: one decode after another until the program closes its end.
[[noreturn]] void serve_decodes() {
  for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) ::signal(s, on_crash);
  std::atexit(on_exit_in_decode);
  // Freed memory is kept for the next decode, up to a bound: given back at once, as a process
  // that frees all it has would do, each picture would fault in its pages afresh.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  for (;;) {
    Request request{};
    int fds[2];
    if (!receive_message(kOwnSocket, &request, sizeof request, fds) || fds[0] < 0 || fds[1] < 0)
      ::_exit(0);
    const int file = fds[0], result = fds[1];
    void* header = ::mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, result, 0);
    void* bytes = request.size == 0 ? nullptr
                                    : ::mmap(nullptr, request.size, PROT_READ, MAP_PRIVATE, file, 0);
    if (header == MAP_FAILED || bytes == MAP_FAILED) ::_exit(1);
    auto* shared = static_cast<ChildShared*>(header);
    arm_alarm(*shared, 0);
    set_picture_thread_budget(request.thread_budget);
    set_memory_ceiling(request.limit_bytes);
    current_decode = shared;
    errno = 0;
    std::string reason;
    int verdict = 0;
    {
      ChildSink sink(shared, result);
      try {
        verdict = request.decode({static_cast<const uint8_t*>(bytes), request.size}, sink, &reason,
                                 request.limit_bytes);
      } catch (const std::bad_alloc&) {
        shared->out_of_memory = 1;
      } catch (...) {
        ::_exit(1);
      }
    }
    ::alarm(0);
    current_decode = nullptr;
    shared->verdict = verdict;
    shared->reason_size = static_cast<uint32_t>(std::min(reason.size(), sizeof shared->reason));
    std::memcpy(shared->reason, reason.data(), shared->reason_size);
    shared->done.store(1, std::memory_order_release);
    if (bytes != nullptr) ::munmap(bytes, request.size);
    ::munmap(header, kHeaderBytes);
    ::close(file);
    ::close(result);
    const char done = 1;
    if (!send_message(kOwnSocket, &done, 1, {})) ::_exit(0);
  }
}

// The helper: forks a child on each ask and hands the program its end; reaps a child when
// the program is done with it (until then its number cannot go to another process, so the
// program may kill it safely).
[[noreturn]] void serve_spawns() {
  for (;;) {
    HelperAsk ask{};
    int fds[2];
    if (!receive_message(kOwnSocket, &ask, sizeof ask, fds)) ::_exit(0);
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (ask.op == HelperAsk::Reap) {
      int status = -1;
      while (::waitpid(ask.pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!send_message(kOwnSocket, &status, sizeof status, {})) ::_exit(0);
      continue;
    }
    int ends[2] = {-1, -1};
    pid_t pid = -1;
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
      pid = ::fork();
      if (pid == 0) {
        ::close(ends[0]);
        ::close(kOwnSocket);
        become_helper(ends[1]);
        serve_decodes();
      }
      ::close(ends[1]);
    }
    const int32_t answer = pid;
    const bool sent = pid > 0 ? send_message(kOwnSocket, &answer, sizeof answer, {&ends[0], 1})
                              : send_message(kOwnSocket, &answer, sizeof answer, {});
    if (ends[0] >= 0) ::close(ends[0]);
    if (!sent) ::_exit(0);
  }
}

struct Child {
  pid_t pid = -1;
  int socket = -1;
};

// The helper and the children waiting for work, shared by every thread of the program.
class Pool {
 public:
  // A waiting child, or a new one; false with a reason when none can be had.
  bool take(Child* child, std::string* reason) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (owner_ != ::getpid()) {
      // A fork of the program: the helper and the children are the original's to talk to.
      for (const Child& c : idle_) ::close(c.socket);
      idle_.clear();
      if (helper_ >= 0) ::close(helper_);
      helper_ = -1;
      helper_pid_ = -1;
      live_ = 0;
      owner_ = ::getpid();
    }
    // At the limit, the next child to come back is waited for.
    while (idle_.empty() && limit_ != 0 && live_ >= limit_) {
      if (stop_requested()) {
        *reason = kNoProcess;
        return false;
      }
      freed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (!idle_.empty()) {
      *child = idle_.back();
      idle_.pop_back();
      return true;
    }
    // One more try with a new helper, should the old one be gone or not answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (helper_ < 0 && !start_helper(reason)) return false;
      const HelperAsk ask{HelperAsk::Spawn, 0};
      int32_t pid = -1;
      int fds[2];
      if (ask_helper(ask, &pid, fds)) {
        if (pid > 0 && fds[0] >= 0) {
          if (fds[1] >= 0) ::close(fds[1]);
          *child = {pid, fds[0]};
          ++live_;
          return true;
        }
        for (const int fd : fds) {
          if (fd >= 0) ::close(fd);
        }
        *reason = kNoProcess;
        return false;
      }
      if (stop_requested()) break;
    }
    *reason = kNoProcess;
    return false;
  }

  void set_preparation(void (*prepare)()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    prepare_ = prepare;
  }

  void set_limit(std::size_t limit) {
    const std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
  }

  void start() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string reason;
    if (owner_ == ::getpid() && helper_ < 0) start_helper(&reason);
  }

  void give_back(const Child& child) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(child);
    }
    freed_.notify_one();
  }

  // Ends a child that is not to be used again, whatever it is doing. Gives how it ended, as
  // waitpid has it, or -1 when the helper could not say.
  int discard(const Child& child) {
    ::kill(child.pid, SIGKILL);
    ::close(child.socket);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (live_ > 0) --live_;
    freed_.notify_one();
    if (owner_ != ::getpid() || helper_ < 0) return -1;
    const HelperAsk ask{HelperAsk::Reap, child.pid};
    int32_t status = -1;
    int fds[2];
    if (!ask_helper(ask, &status, fds)) return -1;
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    return status;
  }

 private:
  // One question to the helper and its answer, with a deadline. A helper that does not
  // answer in time (stopped, say) is ended and replaced at the next decode: its answers
  // would no longer match the questions.
  bool ask_helper(const HelperAsk& ask, int32_t* answer, int (&fds)[2]) {
    if (send_message(helper_, &ask, sizeof ask, {}) &&
        receive_within(helper_, answer, sizeof *answer, fds, kHelperAnswer))
      return true;
    retire_helper();
    return false;
  }

  void retire_helper() {
    if (helper_pid_ > 0) ::kill(helper_pid_, SIGKILL);
    if (helper_ >= 0) ::close(helper_);
    helper_ = -1;
    helper_pid_ = -1;
  }

  bool start_helper(std::string* reason) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      *reason = "out of memory";
      return false;
    }
    const pid_t pid = ::fork();
    const int fork_error = errno;
    if (pid == 0) {
      ::close(ends[0]);
      become_helper(ends[1]);
      if (prepare_ != nullptr) prepare_();
      serve_spawns();
    }
    ::close(ends[1]);
    if (pid < 0) {
      ::close(ends[0]);
      *reason = fork_error == ENOMEM ? "out of memory" : kNoProcess;
      return false;
    }
    // It lives as long as the program, and ends when the program's end of the socket closes;
    // should it be killed or ended sooner, it is reaped at once, not left a zombie.
    try {
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: it is reaped at the program's end.
    }
    helper_ = ends[0];
    helper_pid_ = pid;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable freed_;  // a child given back or ended
  std::size_t limit_ = 0;          // the most children at once; 0: no limit
  std::size_t live_ = 0;           // children taken and not ended
  void (*prepare_)() = nullptr;
  pid_t owner_ = ::getpid();
  int helper_ = -1;
  pid_t helper_pid_ = -1;
  std::vector<Child> idle_;
};

// The pool for a decoder: children know only the code that was loaded when their helper was
// forked, so each program or module with decoders has a helper of its own, forked once its
// code is there.
Pool& pool_for(ChildDecoder decode) {
  static std::mutex mutex;
  // Never destroyed: children may still be asked for at exit.
  static auto* pools = new std::vector<std::pair<const void*, Pool*>>;
  Dl_info info{};
  const void* code = ::dladdr(reinterpret_cast<void*>(decode), &info) != 0 ? info.dli_fbase : nullptr;
  const std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [base, pool] : *pools) {
    if (base == code) return *pool;
  }
  pools->emplace_back(code, new Pool);
  return *pools->back().second;
}

std::chrono::milliseconds allowed(const ChildDeadline& deadline, uint64_t pixels) {
  return deadline.base + deadline.per_megapixel * static_cast<int64_t>(pixels / 1'000'000);
}

// The picture the child made, into a bitmap of the program's. The result file's pages are
// given back as they are copied, so the two copies never coexist whole.
bool take_picture(const ChildShared& shared, int fd, std::size_t limit_bytes, DecodedPicture* out,
                  std::vector<uint8_t>* extra, std::string* reason) {
  const uint32_t w = shared.width, h = shared.height;
  if (!check_picture_size(w, h, limit_bytes, reason)) return false;
  const std::size_t row_bytes = std::size_t{w} * 3;
  const uint64_t pixel_bytes = uint64_t{row_bytes} * h;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || shared.extra_size > limit_bytes ||
      static_cast<uint64_t>(st.st_size) != kHeaderBytes + pixel_bytes + shared.extra_size) {
    *reason = "damaged data: the decoder handed over no whole picture";
    return false;
  }
  extra->resize(shared.extra_size);
  if (!read_all(fd, extra->data(), extra->size(), static_cast<off_t>(kHeaderBytes + pixel_bytes))) {
    *reason = "damaged data: the decoder handed over no whole picture";
    return false;
  }
  DecodedPicture picture;
  if (!alloc_picture(&picture, w, h, reason)) return false;
  void* mapped = ::mmap(nullptr, pixel_bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, kHeaderBytes);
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
    if (at - given_back >= kGiveBack) {
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  kHeaderBytes + static_cast<off_t>(given_back), static_cast<off_t>(at - given_back));
      given_back = at;
    }
  }
  ::munmap(mapped, pixel_bytes);
  *out = std::move(picture);
  return true;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Mapping {
  void* address;
  std::size_t size;
  ~Mapping() {
    if (address != MAP_FAILED) ::munmap(address, size);
  }
};

}  // namespace

ChildSink::~ChildSink() {
  if (rows_ != nullptr) ::munmap(rows_, rows_size_);
}

void ChildSink::identified(uint64_t pixels) {
  shared_->pixels.store(pixels, std::memory_order_relaxed);
  shared_->identified.store(1, std::memory_order_release);
  arm_alarm(*shared_, pixels);
}

uint8_t* ChildSink::picture(uint32_t width, uint32_t height, std::span<const uint8_t> extra,
                            std::string* reason) {
  const std::size_t size = std::size_t{width} * 3 * height;
  void* rows = MAP_FAILED;
  if (rows_ == nullptr && size > 0 &&
      ::ftruncate(pixels_fd_, kHeaderBytes + static_cast<off_t>(size + extra.size())) == 0 &&
      write_all(pixels_fd_, extra.data(), extra.size(), kHeaderBytes + static_cast<off_t>(size)))
    // Populated at once: one call in place of a fault for every page the decoder fills.
    rows = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, pixels_fd_,
                  kHeaderBytes);
  if (rows == MAP_FAILED) {
    *reason = "out of memory";
    return nullptr;
  }
  rows_ = rows;
  rows_size_ = size;
  shared_->width = width;
  shared_->height = height;
  shared_->extra_size = extra.size();
  shared_->has_picture = 1;
  return static_cast<uint8_t*>(rows);
}

ChildOutcome decode_in_child(ChildDecoder decode, std::span<const uint8_t> data,
                             DecodedPicture* out, std::string* reason, std::size_t limit_bytes,
                             ChildDeadline deadline) {
  ChildOutcome outcome;
  if (stop_requested()) {
    outcome.end = ChildOutcome::End::Stopped;
    return outcome;
  }
  const Fd file{::memfd_create("picarello-file", MFD_CLOEXEC)};
  const Fd result{::memfd_create("picarello-decoded", MFD_CLOEXEC)};
  if (file.fd < 0 || result.fd < 0 || ::ftruncate(result.fd, kHeaderBytes) != 0 ||
      !write_all(file.fd, data.data(), data.size(), 0)) {
    *reason = "out of memory";
    return outcome;
  }
  const Mapping header{::mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, result.fd, 0),
                       kHeaderBytes};
  if (header.address == MAP_FAILED) {
    *reason = "out of memory";
    return outcome;
  }
  auto* shared = new (header.address) ChildShared;
  shared->base_ms = deadline.base.count();
  shared->per_megapixel_ms = deadline.per_megapixel.count();

  Pool& pool = pool_for(decode);
  const Request request{decode, data.size(), limit_bytes, picture_thread_budget()};
  const int fds[2] = {file.fd, result.fd};
  Child child;
  bool sent = false;
  // A second try for a waiting child gone since its last decode (killed from outside).
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    if (!pool.take(&child, reason)) return outcome;
    sent = send_message(child.socket, &request, sizeof request, fds);
    if (!sent) pool.discard(child);
  }
  if (!sent) {
    outcome.end = ChildOutcome::End::Crashed;
    return outcome;
  }

  const auto start = std::chrono::steady_clock::now();
  bool answered = false;
  for (;;) {
    pollfd p{child.socket, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready > 0) {
      char done = 0;
      int none[2];
      answered = receive_message(child.socket, &done, 1, none) && done == 1;
      break;
    }
    const bool stop = stop_requested();
    if (stop || std::chrono::steady_clock::now() - start >
                    allowed(deadline, shared->pixels.load(std::memory_order_relaxed))) {
      pool.discard(child);
      outcome.identified = shared->identified.load(std::memory_order_acquire) != 0;
      outcome.end = stop ? ChildOutcome::End::Stopped : ChildOutcome::End::TimedOut;
      return outcome;
    }
  }

  outcome.identified = shared->identified.load(std::memory_order_acquire) != 0;
  if (shared->out_of_memory != 0) {
    // A good file that did not fit in memory is no damaged one.
    pool.discard(child);
    *reason = kNoMemory;
    outcome.end = ChildOutcome::End::Failed;
    return outcome;
  }
  if (!answered || shared->done.load(std::memory_order_acquire) == 0) {
    const int status = pool.discard(child);
    if (stop_requested()) {
      outcome.end = ChildOutcome::End::Stopped;
    } else if (status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      // Not by us: the child had not been told to end. The system's memory killer, or a user.
      *reason = "the decoder was ended from outside";
      outcome.end = ChildOutcome::End::Failed;
    } else {
      outcome.end = ChildOutcome::End::Crashed;
    }
    return outcome;
  }
  // Only a child that made a picture decodes again: one that went through a broken file's
  // error paths may have been left in a state no file should meet.
  if (shared->has_picture != 0) {
    pool.give_back(child);
  } else {
    pool.discard(child);
  }
  if (shared->has_picture != 0 &&
      !take_picture(*shared, result.fd, limit_bytes, out, &outcome.extra, reason)) {
    outcome.end = ChildOutcome::End::Failed;
    return outcome;
  }
  outcome.end = ChildOutcome::End::Returned;
  outcome.verdict = shared->verdict;
  reason->assign(shared->reason, std::min<std::size_t>(shared->reason_size, sizeof shared->reason));
  return outcome;
}

ChildOutcome decode_in_this_process(ChildDecoder decode, std::span<const uint8_t> data,
                                    DecodedPicture* out, std::string* reason,
                                    std::size_t limit_bytes) {
  ChildOutcome outcome;
  const Fd result{::memfd_create("picarello-decoded", MFD_CLOEXEC)};
  if (result.fd < 0 || ::ftruncate(result.fd, kHeaderBytes) != 0) {
    *reason = "out of memory";
    return outcome;
  }
  const Mapping header{::mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, result.fd, 0),
                       kHeaderBytes};
  if (header.address == MAP_FAILED) {
    *reason = "out of memory";
    return outcome;
  }
  auto* shared = new (header.address) ChildShared;
  std::string said;
  {
    ChildSink sink(shared, result.fd);
    outcome.verdict = decode(data, sink, &said, limit_bytes);
  }
  outcome.identified = shared->identified.load(std::memory_order_acquire) != 0;
  if (shared->has_picture != 0 &&
      !take_picture(*shared, result.fd, limit_bytes, out, &outcome.extra, reason)) {
    outcome.end = ChildOutcome::End::Failed;
    return outcome;
  }
  *reason = said;
  outcome.end = ChildOutcome::End::Returned;
  return outcome;
}

bool child_made_picture(const ChildOutcome& outcome, const DecodedPicture& result,
                        const ChildRefusal& texts, std::string* reason) {
  switch (outcome.end) {
    case ChildOutcome::End::Returned:
      if (outcome.verdict == 1 && result.bitmap) return true;
      if (reason->empty()) *reason = texts.refused;
      return false;
    case ChildOutcome::End::Stopped:
      *reason = "stopped";
      return false;
    case ChildOutcome::End::Failed:
      return false;
    case ChildOutcome::End::Crashed:
      *reason = texts.crashed;
      return false;
    case ChildOutcome::End::TimedOut:
      *reason = texts.timed_out;
      return false;
  }
  return false;
}

void start_child_helper(ChildDecoder decode) { pool_for(decode).start(); }

void set_child_helper_preparation(ChildDecoder decode, void (*prepare)()) {
  pool_for(decode).set_preparation(prepare);
}

void set_child_limit(ChildDecoder decode, std::size_t limit) { pool_for(decode).set_limit(limit); }
