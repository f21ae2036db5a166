#include "picture/file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "base/stop_request.h"
#include "base/threads.h"

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From here a file gets a mapping of its own, as malloc would give it anyway, but one that
// starts on a huge page and that a fork leaves out; below, malloc's reuse of what a batch
// freed saves the page faults.
constexpr std::size_t kOwnMapping = std::size_t{32} << 20;
// The least a reading thread is given: a smaller piece does not pay for the thread.
constexpr std::size_t kPiece = std::size_t{8} << 20;
// The page cache gives up its pages no faster to more threads than this.
constexpr unsigned kMaxReaders = 4;

// What stands under a name that is not a regular file, as strerror would say it.
const char* not_a_file(mode_t mode) {
  if (S_ISDIR(mode)) return "Is a directory";
  if (S_ISFIFO(mode)) return "Is a FIFO";
  if (S_ISSOCK(mode)) return "Is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "Is a device";
  return "Is not a regular file";
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool cannot_read(std::string* reason, int error) {
  *reason = std::string("cannot read file: ") + std::strerror(error);
  return false;
}

// The whole file from its start, in order, to its end wherever that is now.
bool read_in_order(int fd, std::vector<uint8_t>* data, std::size_t expected, std::string* reason,
                   std::size_t limit_bytes) {
  data->clear();
  data->reserve(expected);
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(data->size()));
    if (n < 0 && errno == EINTR && !stop_requested()) continue;
    if (n < 0) return cannot_read(reason, errno);
    if (n == 0) return true;
    if (data->size() + static_cast<std::size_t>(n) > limit_bytes) {
      *reason = "too large: file of more than " + std::to_string(limit_bytes) + " bytes";
      return false;
    }
    data->insert(data->end(), chunk, chunk + n);
  }
}

enum class Piece { Read, Short, Failed };

// Bytes [from, to) of the file into memory at the same offsets; *error for Failed.
Piece read_piece(int fd, uint8_t* memory, std::size_t from, std::size_t to, int* error) {
  while (from < to) {
    const ssize_t n = ::pread(fd, memory + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR && !stop_requested()) continue;
    if (n < 0) {
      *error = errno;
      return Piece::Failed;
    }
    if (n == 0) return Piece::Short;
    from += static_cast<std::size_t>(n);
  }
  return Piece::Read;
}

}  // namespace

FileBytes::~FileBytes() { release(); }

std::span<const uint8_t> FileBytes::bytes() const {
  if (data_ != nullptr) return {data_, size_};
  return small_;
}

void FileBytes::release() noexcept {
  if (mapping_ != 0) {
    ::munmap(data_, mapping_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  mapping_ = size_ = 0;
  small_.clear();
  small_.shrink_to_fit();
}

bool FileBytes::allocate(std::size_t size) {
  release();
  if (size >= kOwnMapping) return map(size);
  data_ = static_cast<uint8_t*>(std::malloc(std::max<std::size_t>(size, 1)));
  if (data_ == nullptr) return false;
  size_ = size;
  // A fresh block of some megabytes otherwise costs a page fault per 4 KiB as it is read
  // into. Only a hint, on the whole huge pages inside the block.
  if (size >= 2 * kHugePage) {
    const auto start = reinterpret_cast<std::uintptr_t>(data_);
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t end = (start + size) / kHugePage * kHugePage;
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
  return true;
}

// size bytes on huge pages where the kernel has them: the mapping starts on a huge page's
// boundary, and the part before it is given back.
bool FileBytes::map(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (size + page - 1) / page * page;
  void* memory = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto* start = static_cast<uint8_t*>(memory);
  auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) /
                                             kHugePage * kHugePage);
  if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  const std::size_t tail = kHugePage - static_cast<std::size_t>(aligned - start);
  if (tail > 0) ::munmap(aligned + length, tail);
  ::madvise(aligned, length, MADV_HUGEPAGE);
  // The decoders' helper process is forked while pictures are held (picture/sandbox/).
  ::madvise(aligned, length, MADV_DONTFORK);
  data_ = aligned;
  mapping_ = length;
  size_ = size;
  return true;
}

bool read_file_bytes(const char* path, FileBytes* out, std::string* reason, std::size_t limit_bytes) {
  out->release();
  // Non-blocking, so that a FIFO without a writer cannot hold the open; what was opened is
  // judged by its descriptor, so that nothing can be swapped in after the check.
  const Fd file{::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return cannot_read(reason, errno);
  struct stat st {};
  const bool known = ::fstat(file.fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    if (!known) return cannot_read(reason, errno);
    *reason = std::string("cannot read file: ") + not_a_file(st.st_mode);
    return false;
  }
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  // Nothing we decode is larger in the file than decoded, give or take headers and the
  // text forms of PNM; a file beyond the limit is not read into memory.
  if (static_cast<uint64_t>(st.st_size) > limit_bytes) {
    *reason = "too large: file of " + std::to_string(st.st_size) + " bytes";
    return false;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!out->allocate(size)) {
    *reason = "out of memory";
    return false;
  }

  // The budget is asked only of a file large enough for a second thread (asking costs a
  // system call).
  const unsigned readers =
      size < 2 * kPiece ? 1
                        : static_cast<unsigned>(std::min<std::size_t>(
                              size / kPiece, std::min(picture_thread_budget(), kMaxReaders)));
  const std::size_t per = (size / readers + kHugePage - 1) / kHugePage * kHugePage;
  Piece pieces[kMaxReaders] = {};
  int errors[kMaxReaders] = {};
  auto read_one = [&](unsigned i) {
    const std::size_t from = std::min(size, per * i);
    const std::size_t to = i + 1 == readers ? size : std::min(size, from + per);
    pieces[i] = read_piece(file.fd, out->data_, from, to, &errors[i]);
  };
  std::thread helpers[kMaxReaders];
  for (unsigned i = 1; i < readers; ++i) {
    // A thread that cannot be made (system_error, bad_alloc) leaves its piece to this one;
    // nothing may leave this loop with a thread running.
    try {
      helpers[i] = std::thread(read_one, i);
    } catch (const std::exception&) {
      read_one(i);
    }
  }
  read_one(0);
  for (unsigned i = 1; i < readers; ++i) {
    if (helpers[i].joinable()) helpers[i].join();
  }
  bool changed = false;
  for (unsigned i = 0; i < readers; ++i) {
    if (pieces[i] == Piece::Failed) {
      out->release();
      return cannot_read(reason, errors[i]);
    }
    changed = changed || pieces[i] == Piece::Short;
  }
  if (!changed) {
    uint8_t past;
    ssize_t n;
    do {
      n = ::pread(file.fd, &past, 1, static_cast<off_t>(size));
    } while (n < 0 && errno == EINTR && !stop_requested());
    if (n < 0) {
      const int e = errno;
      out->release();
      return cannot_read(reason, e);
    }
    changed = n > 0;
  }
  if (!changed) return true;
  // It shrank or grew while its pieces were read: the pieces may not belong together, so
  // it is read again from the start, as one pass would have read it.
  out->release();
  return read_in_order(file.fd, &out->small_, size, reason, limit_bytes);
}
