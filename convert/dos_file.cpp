#include "convert/dos_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

struct DosFile {
  int fd = -1;
  bool direct = false;    // writes straight into a non-regular destination
  bool complete = false;  // SetFileComplete was called
  int32_t error = 0;      // first failure; sticky
  std::string target;     // what the temporary replaces
  std::string temp;
  mode_t mode = 0;        // permission bits the finished file gets
  bool replacing = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int32_t buffer_type = BUF_FULL;
  uint8_t* buffer = nullptr;
  bool own_buffer = false;
  std::size_t capacity = 0;
  std::size_t used = 0;
  bool buffer_set = false;  // SetVBuf was called, or the default buffer was made
  std::size_t written = 0;  // bytes in the file
  std::size_t synced = 0;   // bytes whose writeback has been started
};

namespace {

thread_local int32_t last_error = 0;

constexpr std::size_t kDefaultBuffer = 8192;
constexpr std::size_t kWritebackStep = std::size_t{8} << 20;

int32_t fail(int32_t code) {
  last_error = code;
  return code;
}

int32_t fail_errno() { return fail(dos_error_from_errno(errno)); }

// Records the handle's first failure.
void set_error(DosFile* f, int32_t code) {
  if (f->error == 0) f->error = code;
  last_error = f->error;
}

bool write_all(DosFile* f, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(f->fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_error(f, dos_error_from_errno(errno));
      return false;
    }
    if (n == 0) {
      set_error(f, ERROR_DISK_FULL);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    f->written += static_cast<std::size_t>(n);
  }
  // Start writing the temporary to disk while more is being made, so that the sync before
  // the rename finds little left to do.
  if (!f->direct && f->written - f->synced >= kWritebackStep) {
    ::sync_file_range(f->fd, static_cast<off_t>(f->synced), static_cast<off_t>(f->written - f->synced),
                      SYNC_FILE_RANGE_WRITE);
    f->synced = f->written;
  }
  return true;
}

bool flush_buffer(DosFile* f) {
  if (f->error != 0) {
    last_error = f->error;
    return false;
  }
  if (f->used == 0) return true;
  const bool ok = write_all(f, f->buffer, f->used);
  f->used = 0;
  return ok;
}

void release_buffer(DosFile* f) {
  if (f->own_buffer) std::free(f->buffer);
  f->buffer = nullptr;
  f->own_buffer = false;
  f->capacity = 0;
  f->used = 0;
}

// Read without changing it where the system tells (setting it, even for a moment, would
// race with other threads creating files).
mode_t current_umask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void discard(DosFile* f) {
  if (f->fd >= 0) ::close(f->fd);
  f->fd = -1;
  if (!f->direct && !f->temp.empty()) ::unlink(f->temp.c_str());
}

// Makes the temporary the destination. Errors go to the handle.
bool commit(DosFile* f) {
  if (!flush_buffer(f)) return false;
  if (f->direct) {
    const int rc = ::close(f->fd);
    f->fd = -1;
    if (rc != 0 && errno != EINTR) {
      set_error(f, dos_error_from_errno(errno));
      return false;
    }
    return true;
  }
  // Only root may give the file away; a failure leaves it owned by whoever writes.
  if (f->replacing && (f->uid != ::geteuid() || f->gid != ::getegid())) {
    if (::fchown(f->fd, f->uid, f->gid) != 0) {
      // Keeping set-id bits on a file with another owner would hand out rights.
      f->mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
  }
  if (::fchmod(f->fd, f->mode) != 0 || ::fsync(f->fd) != 0) {
    set_error(f, dos_error_from_errno(errno));
    return false;
  }
  const int rc = ::close(f->fd);
  f->fd = -1;
  if (rc != 0 && errno != EINTR) {
    set_error(f, dos_error_from_errno(errno));
    return false;
  }
  if (::rename(f->temp.c_str(), f->target.c_str()) != 0) {
    set_error(f, dos_error_from_errno(errno));
    return false;
  }
  f->temp.clear();
  // The rename itself reaches the disk with the directory.
  const int dir = ::open(directory_of(f->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Where writing through the link at name lands: the file it finally points at, also when
// that file does not exist yet. Gives up after as many links as the system follows.
std::string link_target(const char* name) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) break;
    std::string next(buffer.data(), static_cast<std::size_t>(n));
    if (next[0] != '/') {
      const std::size_t slash = path.rfind('/');
      next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
    }
    path = std::move(next);
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved != nullptr) {
    path = resolved;
    std::free(resolved);
  }
  return path;
}

}  // namespace

int32_t dos_error_from_errno(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOMEM:
      return ERROR_NO_FREE_STORE;
    case ENOENT:
      return ERROR_OBJECT_NOT_FOUND;
    case ENOTDIR:
      return ERROR_DIR_NOT_FOUND;
    case EISDIR:
      return ERROR_OBJECT_WRONG_TYPE;
    case EACCES:
    case EPERM:
    case ETXTBSY:
      return ERROR_WRITE_PROTECTED;
    case EROFS:
      return ERROR_DISK_WRITE_PROTECTED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_OBJECT_TOO_LARGE;
    case ENAMETOOLONG:
      return ERROR_INVALID_COMPONENT_NAME;
    case ELOOP:
      return ERROR_TOO_MANY_LEVELS;
    case EXDEV:
      return ERROR_RENAME_ACROSS_DEVICES;
    case EBUSY:
      return ERROR_OBJECT_IN_USE;
    case ENXIO:
    case ENODEV:
      return ERROR_DEVICE_NOT_MOUNTED;
    case ESPIPE:
      return ERROR_SEEK_ERROR;
    case EINVAL:
      return ERROR_ACTION_NOT_KNOWN;
    default:
      return ERROR_SYSTEM_BASE + err;
  }
}

const char* dos_error_text(int32_t code) {
  switch (code) {
    case 0:
      return "no error";
    case ERROR_NO_FREE_STORE:
      return "not enough memory available";
    case ERROR_BAD_TEMPLATE:
      return "bad template";
    case ERROR_BAD_NUMBER:
      return "bad number";
    case ERROR_REQUIRED_ARG_MISSING:
      return "required argument missing";
    case ERROR_OBJECT_IN_USE:
      return "object is in use";
    case ERROR_DIR_NOT_FOUND:
      return "directory not found";
    case ERROR_OBJECT_NOT_FOUND:
      return "object not found";
    case ERROR_OBJECT_TOO_LARGE:
      return "object is too large";
    case ERROR_ACTION_NOT_KNOWN:
      return "action not known";
    case ERROR_INVALID_COMPONENT_NAME:
      return "invalid filename";
    case ERROR_OBJECT_WRONG_TYPE:
      return "object is not of the required type";
    case ERROR_DISK_WRITE_PROTECTED:
      return "disk is write-protected";
    case ERROR_RENAME_ACROSS_DEVICES:
      return "rename across devices attempted";
    case ERROR_TOO_MANY_LEVELS:
      return "too many levels";
    case ERROR_DEVICE_NOT_MOUNTED:
      return "device (or volume) is not mounted";
    case ERROR_SEEK_ERROR:
      return "seek error";
    case ERROR_DISK_FULL:
      return "disk is full";
    case ERROR_WRITE_PROTECTED:
      return "file is write protected";
    case ERROR_NOT_A_DOS_DISK:
      return "not a valid DOS disk";
    default:
      break;
  }
  if (code > ERROR_SYSTEM_BASE && code < ERROR_SYSTEM_BASE + 4096) {
    return std::strerror(code - ERROR_SYSTEM_BASE);
  }
  return "unknown error";
}

int32_t IoErr() { return last_error; }

void SetIoErr(int32_t code) { last_error = code; }

BPTR Open(const char* name, int32_t mode) {
  if (name == nullptr) {
    fail(ERROR_REQUIRED_ARG_MISSING);
    return nullptr;
  }
  if (mode != MODE_NEWFILE) {
    fail(ERROR_ACTION_NOT_KNOWN);
    return nullptr;
  }
  if (name[0] == '\0') {
    fail(ERROR_OBJECT_NOT_FOUND);
    return nullptr;
  }
  auto* f = new (std::nothrow) DosFile;
  if (f == nullptr) {
    fail(ERROR_NO_FREE_STORE);
    return nullptr;
  }
  DosFilePtr owner(f);
  try {
    f->target = name;
    struct stat link_st {};
    if (::lstat(name, &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
      // Replace the file the link points at, not the link, as a plain create would; a
      // dangling link gets its missing file made.
      f->target = link_target(name);
    }
    struct stat st {};
    if (::stat(f->target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        fail(ERROR_OBJECT_WRONG_TYPE);
        return nullptr;
      }
      if (!S_ISREG(st.st_mode)) {
        f->fd = ::open(f->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (f->fd < 0) {
          fail_errno();
          return nullptr;
        }
        f->direct = true;
        return owner.release();
      }
      // A file its owner made read-only is not replaced behind their back.
      if (::access(f->target.c_str(), W_OK) != 0) {
        fail_errno();
        return nullptr;
      }
      f->replacing = true;
      f->mode = st.st_mode & 07777;
      f->uid = st.st_uid;
      f->gid = st.st_gid;
    } else if (errno != ENOENT) {
      fail_errno();
      return nullptr;
    } else {
      f->mode = 0666 & ~current_umask();
    }
    // Hidden, beside the destination so that the rename stays on one file system; the
    // name is kept short enough for the directory.
    std::string base = base_of(f->target).substr(0, NAME_MAX - 16);
    f->temp = directory_of(f->target) + "/." + base + ".XXXXXX";
  } catch (const std::bad_alloc&) {
    fail(ERROR_NO_FREE_STORE);
    return nullptr;
  }
  f->fd = ::mkostemp(f->temp.data(), O_CLOEXEC);
  if (f->fd < 0) {
    f->temp.clear();
    fail_errno();
    return nullptr;
  }
  return owner.release();
}

int32_t Close(BPTR file) {
  if (file == nullptr) return DOSFALSE;
  bool placed = false;
  if (file->complete && file->error == 0) {
    placed = commit(file);
  } else if (file->error != 0) {
    last_error = file->error;
  }
  if (!placed) discard(file);
  release_buffer(file);
  delete file;
  return placed ? DOSTRUE : DOSFALSE;
}

void SetFileComplete(BPTR file) {
  if (file != nullptr) file->complete = true;
}

int32_t FWrite(BPTR file, const void* block, uint32_t block_length, uint32_t number) {
  if (file == nullptr || (block == nullptr && block_length != 0 && number != 0)) {
    fail(ERROR_REQUIRED_ARG_MISSING);
    return 0;
  }
  if (file->error != 0) {
    last_error = file->error;
    return 0;
  }
  const std::size_t total = std::size_t{block_length} * number;
  if (total == 0) return static_cast<int32_t>(number);
  const auto* data = static_cast<const uint8_t*>(block);

  if (file->buffer_type != BUF_NONE && file->capacity == 0 && !file->buffer_set) {
    file->buffer_set = true;
    file->buffer = static_cast<uint8_t*>(std::malloc(kDefaultBuffer));
    if (file->buffer != nullptr) {
      file->own_buffer = true;
      file->capacity = kDefaultBuffer;
    }
  }
  bool ok = true;
  if (file->buffer_type == BUF_NONE || file->capacity == 0) {
    ok = write_all(file, data, total);
  } else if (file->used + total <= file->capacity) {
    std::memcpy(file->buffer + file->used, data, total);
    file->used += total;
    if (file->used == file->capacity) ok = flush_buffer(file);
  } else {
    // Top the buffer up, send it, and send whole buffers' worth straight from the block.
    const std::size_t head = file->capacity - file->used;
    std::memcpy(file->buffer + file->used, data, head);
    file->used = file->capacity;
    ok = flush_buffer(file);
    std::size_t rest = total - head;
    data += head;
    if (ok && rest >= file->capacity) {
      ok = write_all(file, data, rest);
      rest = 0;
    }
    if (ok && rest > 0) {
      std::memcpy(file->buffer, data, rest);
      file->used = rest;
    }
  }
  if (ok && file->buffer_type == BUF_LINE && std::memchr(block, '\n', total) != nullptr) {
    ok = flush_buffer(file);
  }
  // Anything that failed counts as nothing written whole: the file is discarded anyway.
  return ok ? static_cast<int32_t>(number) : 0;
}

int32_t FFlush(BPTR file) {
  if (file == nullptr) {
    fail(ERROR_REQUIRED_ARG_MISSING);
    return DOSFALSE;
  }
  return flush_buffer(file) ? DOSTRUE : DOSFALSE;
}

int32_t SetVBuf(BPTR file, void* buffer, int32_t type, int32_t size) {
  if (file == nullptr) {
    fail(ERROR_REQUIRED_ARG_MISSING);
    return -1;
  }
  if ((type != BUF_LINE && type != BUF_FULL && type != BUF_NONE) || size < 0) {
    fail(ERROR_BAD_NUMBER);
    return -1;
  }
  if (!flush_buffer(file)) return -1;
  release_buffer(file);
  file->buffer_set = true;
  file->buffer_type = type;
  if (type == BUF_NONE || size == 0) return 0;
  if (buffer != nullptr) {
    file->buffer = static_cast<uint8_t*>(buffer);
  } else {
    file->buffer = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    if (file->buffer == nullptr) {
      file->buffer_type = BUF_NONE;
      fail(ERROR_NO_FREE_STORE);
      return -1;
    }
    file->own_buffer = true;
  }
  file->capacity = static_cast<std::size_t>(size);
  return 0;
}

int32_t DeleteFile(const char* name) {
  if (name == nullptr) {
    fail(ERROR_REQUIRED_ARG_MISSING);
    return DOSFALSE;
  }
  if (::unlink(name) != 0) {
    fail_errno();
    return DOSFALSE;
  }
  return DOSTRUE;
}

bool TextFile::open(const char* path, int32_t buffer_size) {
  file_.reset(Open(path, MODE_NEWFILE));
  ok_ = file_ != nullptr && SetVBuf(file_.get(), nullptr, BUF_FULL, buffer_size) == 0;
  return ok_;
}

bool TextFile::write(std::string_view text) {
  while (ok_ && !text.empty()) {
    const std::size_t n = std::min<std::size_t>(text.size(), std::size_t{1} << 30);
    ok_ = FWrite(file_.get(), text.data(), static_cast<uint32_t>(n), 1) == 1;
    text.remove_prefix(n);
  }
  return ok_;
}

bool TextFile::commit() {
  if (file_ == nullptr) return false;
  if (ok_) ok_ = FFlush(file_.get()) == DOSTRUE;
  if (ok_) SetFileComplete(file_.get());
  ok_ = Close(file_.release()) == DOSTRUE && ok_;
  return ok_;
}
