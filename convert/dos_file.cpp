#include "convert/dos_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/folder_walk.h"
#include "convert/temporaries.h"

namespace {

enum class Place {
  Create,   // a new file: the temporary is renamed to the name
  Rename,   // the temporary, carrying the old file's metadata, is renamed over it
  InPlace,  // the temporary holds the new contents until they are copied into the old file
  Direct,   // writes go straight into a destination that is not a regular file
};

}  // namespace

struct DosFile {
  int fd = -1;            // what the writer's bytes go into
  dev_t fd_dev = 0;       // which file fd was when it was opened
  ino_t fd_ino = 0;
  Place place = Place::Create;
  bool complete = false;  // SetFileComplete was called
  int32_t error = 0;      // first failure; sticky
  std::string target;     // what the file replaces
  std::string temp;       // the temporary's name; empty when it has none
  int temp_slot = -1;     // where a signal handler finds the name (temporaries.h)
  int target_fd = -1;     // the old file, opened for a rewrite in place
  int folder_fd = -1;     // the folder below the confined one that holds target, if any
  mode_t mode = 0;        // permission bits the finished file gets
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
constexpr std::size_t kCopyStep = std::size_t{1} << 20;
constexpr std::string_view kAclAttribute = "system.posix_acl_access";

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
  const bool renamed_later = f->place == Place::Create || f->place == Place::Rename;
  if (renamed_later && f->written - f->synced >= kWritebackStep) {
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

// Notes which file f->fd is, for same_file. False with errno when it cannot tell.
bool note_file(DosFile* f) {
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return false;
  f->fd_dev = st.st_dev;
  f->fd_ino = st.st_ino;
  return true;
}

// Whether f->fd is still the file it was opened as. A number alone proves nothing: should
// anything in the process close it, or put another file under it, the owner and mode meant
// for a temporary would land on that file (a /dev/null, say). False with errno.
bool same_file(const DosFile* f) {
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return false;
  if (st.st_dev == f->fd_dev && st.st_ino == f->fd_ino) return true;
  errno = EBADF;
  return false;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A hidden file beside target, so that a rename stays on one file system; the name is kept
// short enough for the directory. Gives the descriptor and sets name, or -1 with errno.
int temp_beside(const std::string& target, std::string& name, int* slot) {
  const std::string base = base_of(target).substr(0, NAME_MAX - 16);
  name = directory_of(target) + "/." + base + ".XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    name.clear();
  } else {
    *slot = remember_temporary(name.c_str());
  }
  return fd;
}

// Removes a temporary made by temp_beside.
void remove_temp(std::string& name, int& slot) {
  if (!name.empty()) ::unlink(name.c_str());
  forget_temporary(slot);
  slot = -1;
  name.clear();
}

// A file without a name for contents that only pass through: in the user's temporary
// folder, or in memory where that folder cannot take one.
int unnamed_temp() {
  const char* dir = ::secure_getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EOPNOTSUPP) {
    std::string name = std::string(dir) + "/.picarello-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) fd = ::memfd_create("picarello", MFD_CLOEXEC);
  return fd;
}

// Copies the first size bytes of from over the start of to. False with errno on failure.
bool copy_contents(int from, int to, off_t size) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyStep]);
  if (buffer == nullptr) {
    errno = ENOMEM;
    return false;
  }
  off_t at = 0;
  while (at < size) {
    const auto step = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(kCopyStep)));
    const ssize_t got = ::pread(from, buffer.get(), step, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The contents shrank under us: what was promised cannot be copied.
      if (got == 0) errno = EIO;
      return false;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t put = ::pwrite(to, buffer.get() + done, static_cast<std::size_t>(got) - done,
                                   at + static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        if (put == 0) errno = ENOSPC;
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
    at += got;
  }
  return true;
}

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// The value of one extended attribute, or false with errno.
bool attribute_value(const char* path, const char* name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = ::getxattr(path, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(path, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // it grew in between: ask again
  }
}

// Gives the temporary the old file's access ACL and user attributes, and no ACL where the old
// file had none (a folder's default ACL is inherited by new files). A file system without
// attributes has nothing to copy.
bool copy_attributes(const char* from, int to) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = ::listxattr(from, nullptr, 0);
    if (size < 0) return unsupported(errno);
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::listxattr(from, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;
  }
  bool had_acl = false;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    const std::string_view view(name);
    at += view.size() + 1;
    const bool acl = view == kAclAttribute;
    if (!acl && view.substr(0, 5) != "user.") continue;
    if (!attribute_value(from, name, value)) {
      if (errno == ENODATA) continue;  // removed in between
      return false;
    }
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) return false;
    had_acl = had_acl || acl;
  }
  if (!had_acl && ::fremovexattr(to, kAclAttribute.data()) != 0 && errno != ENODATA && !unsupported(errno)) {
    return false;
  }
  return true;
}

// Makes the fresh temporary carry what the old file has, so that renaming it over the old
// file loses nothing. False when something cannot be carried over.
bool carry_metadata(DosFile* f, const struct stat& old) {
  struct stat now {};
  if (!same_file(f) || ::fstat(f->fd, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(f->fd, old.st_uid, old.st_gid) != 0) {
    return false;
  }
  return copy_attributes(f->target.c_str(), f->fd);
}

// Opens the old file for a rewrite in place. False with the code left.
bool open_in_place(DosFile* f) {
  // Non-blocking in case something else was put under the name meanwhile.
  f->target_fd = ::open(f->target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (f->target_fd < 0) {
    fail_errno();
    return false;
  }
  struct stat st {};
  if (::fstat(f->target_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close_fd(f->target_fd);
    fail(ERROR_OBJECT_WRONG_TYPE);
    return false;
  }
  return true;
}

// Chooses how an existing regular file is replaced and opens what that needs. False with the
// code left.
bool plan_replacement(DosFile* f, const struct stat& old) {
  f->mode = old.st_mode & 07777;
  f->fd = temp_beside(f->target, f->temp, &f->temp_slot);
  if (f->fd >= 0 && !note_file(f)) {
    fail_errno();
    return false;
  }
  if (f->fd >= 0 && old.st_nlink == 1 && carry_metadata(f, old)) {
    f->place = Place::Rename;
    return true;
  }
  f->place = Place::InPlace;
  if (!open_in_place(f)) return false;
  if (f->fd < 0) {
    f->fd = unnamed_temp();
    if (f->fd < 0 || !note_file(f)) {
      fail_errno();
      return false;
    }
  }
  return true;
}

void discard(DosFile* f) {
  close_fd(f->fd);
  close_fd(f->target_fd);
  if (f->place != Place::Direct) remove_temp(f->temp, f->temp_slot);
  f->temp.clear();
}

// Copies the finished temporary into the old file, keeping a synced copy of the old contents
// until the new ones are synced, and writing them back when anything fails.
bool rewrite_in_place(DosFile* f) {
  struct stat old {};
  if (!same_file(f) || ::fstat(f->target_fd, &old) != 0) {
    set_error(f, dos_error_from_errno(errno));
    return false;
  }
  std::string backup_name;
  int backup_slot = -1;
  int backup = temp_beside(f->target, backup_name, &backup_slot);
  if (backup < 0) backup = unnamed_temp();
  if (backup < 0 || !copy_contents(f->target_fd, backup, old.st_size) || ::fsync(backup) != 0) {
    set_error(f, dos_error_from_errno(errno));
    close_fd(backup);
    remove_temp(backup_name, backup_slot);
    return false;
  }
  const auto size = static_cast<off_t>(f->written);
  // Claim the room first where the file system can, so that a full disk is found before
  // the first old byte is overwritten.
  if (size > old.st_size && ::fallocate(f->target_fd, FALLOC_FL_KEEP_SIZE, old.st_size, size - old.st_size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    set_error(f, dos_error_from_errno(errno));
    close_fd(backup);
    remove_temp(backup_name, backup_slot);
    return false;
  }
  bool ok = copy_contents(f->fd, f->target_fd, size) && ::ftruncate(f->target_fd, size) == 0 &&
            ::fsync(f->target_fd) == 0;
  bool keep_backup = false;
  if (!ok) {
    set_error(f, dos_error_from_errno(errno));
    const bool restored = copy_contents(backup, f->target_fd, old.st_size) &&
                          ::ftruncate(f->target_fd, old.st_size) == 0 && ::fsync(f->target_fd) == 0;
    // Should even that fail, the copy beside the file is all that is left of it.
    keep_backup = !restored;
  }
  close_fd(backup);
  if (keep_backup) {
    // All that is left of the old contents: kept, also by a second Ctrl-C.
    forget_temporary(backup_slot);
  } else {
    remove_temp(backup_name, backup_slot);
  }
  return ok;
}

// Puts the finished file in place. Errors go to the handle.
bool commit(DosFile* f) {
  if (!flush_buffer(f)) return false;
  if (f->place == Place::Direct) {
    const int rc = ::close(f->fd);
    f->fd = -1;
    if (rc != 0 && errno != EINTR) {
      set_error(f, dos_error_from_errno(errno));
      return false;
    }
    return true;
  }
  if (f->place != Place::InPlace) {
    if (!same_file(f) || ::fchmod(f->fd, f->mode) != 0 || ::fsync(f->fd) != 0) {
      set_error(f, dos_error_from_errno(errno));
      return false;
    }
    if (::rename(f->temp.c_str(), f->target.c_str()) == 0) {
      f->temp.clear();
      forget_temporary(f->temp_slot);
      f->temp_slot = -1;
      close_fd(f->fd);
      // The rename itself reaches the disk with the directory.
      const int dir = ::open(directory_of(f->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
      return true;
    }
    // A name that cannot be renamed over (a mount point, a folder that turned sticky) can
    // still take the new contents in place.
    const int err = errno;
    const bool retry = f->place == Place::Rename && (err == EBUSY || err == EPERM || err == EACCES || err == EXDEV);
    if (!retry) {
      set_error(f, dos_error_from_errno(err));
      return false;
    }
    f->place = Place::InPlace;
    if (!open_in_place(f)) {
      set_error(f, last_error);
      return false;
    }
  }
  return rewrite_in_place(f);
}

// Where writing through the link at name lands: the file it finally points at, also when
// that file does not exist yet. Gives up after as many links as the system follows. False
// with the code left for a link that is not to be followed.
bool link_target(const char* name, std::string* target) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    struct stat folder {};
    if (::stat(directory_of(path).c_str(), &folder) == 0 &&
        !link_may_be_followed(folder.st_mode, folder.st_uid, st.st_uid)) {
      fail(ERROR_SHARED_LINK);
      return false;
    }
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
  *target = std::move(path);
  return true;
}

std::mutex confined_mutex;
std::string confined_folder;  // without a trailing slash; empty for none

// The part of name below the confined folder ("sub/b.png"), or none.
std::optional<std::string> below_confined(const char* name, std::string* folder) {
  const std::lock_guard<std::mutex> lock(confined_mutex);
  if (confined_folder.empty()) return std::nullopt;
  const std::string_view view(name);
  const std::string prefix = confined_folder == "/" ? "/" : confined_folder + "/";
  if (!view.starts_with(prefix) || view.size() == prefix.size()) return std::nullopt;
  *folder = confined_folder;
  return std::string(view.substr(prefix.size()));
}

// The folder of the relative name below the confined folder, opened without following
// links; -1 with the code left.
int confined_parent(const std::string& folder, const std::string& relative, bool make) {
  const int base = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) {
    fail_errno();
    return -1;
  }
  const std::size_t slash = relative.rfind('/');
  const int fd = open_folder_beneath(base, slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash), make);
  const int err = errno;
  ::close(base);
  if (fd < 0) fail(err == ELOOP || err == EXDEV ? ERROR_LINK_NOT_FOLLOWED : dos_error_from_errno(err));
  return fd;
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
    case ERROR_JPEG_SIDE_TOO_LARGE:
      return "JPEG cannot hold more than 65500 pixels per side";
    case ERROR_WEBP_SIDE_TOO_LARGE:
      return "WebP cannot hold more than 16383 pixels per side";
    case ERROR_NO_WRITER_MODULE:
      return "the writer module for this format is missing or cannot be loaded";
    case ERROR_LINK_NOT_FOLLOWED:
      return "a symbolic link in the output folder is not followed";
    case ERROR_SHARED_LINK:
      return "another user's symbolic link in a shared folder is not followed";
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
    std::string confined;
    if (const std::optional<std::string> relative = below_confined(name, &confined)) {
      // Reached from the confined folder one folder at a time, and written by a path through
      // the folder so found, so that no link on the way can lead out of it.
      f->folder_fd = confined_parent(confined, *relative, false);
      if (f->folder_fd < 0) return nullptr;
      const std::string base = base_of(*relative);
      struct stat link_st {};
      if (::fstatat(f->folder_fd, base.c_str(), &link_st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link_st.st_mode)) {
        fail(ERROR_LINK_NOT_FOLLOWED);
        return nullptr;
      }
      const std::string through = path_through(f->folder_fd, base);
      if (through.empty()) {
        fail(ERROR_LINK_NOT_FOLLOWED);
        return nullptr;
      }
      f->target = through;
    } else if (struct stat link_st {}; ::lstat(name, &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
      // Replace the file the link points at, not the link, as a plain create would; a
      // dangling link gets its missing file made.
      if (!link_target(name, &f->target)) return nullptr;
    }
    struct stat st {};
    if (::stat(f->target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        fail(ERROR_OBJECT_WRONG_TYPE);
        return nullptr;
      }
      if (!S_ISREG(st.st_mode)) {
        f->fd = ::open(f->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
        if (f->fd < 0) {
          fail_errno();
          return nullptr;
        }
        f->place = Place::Direct;
        return owner.release();
      }
      // A file its owner made read-only is not replaced behind their back.
      if (::access(f->target.c_str(), W_OK) != 0) {
        fail_errno();
        return nullptr;
      }
      if (!plan_replacement(f, st)) return nullptr;
    } else if (errno != ENOENT) {
      fail_errno();
      return nullptr;
    } else {
      f->mode = 0666 & ~current_umask();
      f->fd = temp_beside(f->target, f->temp, &f->temp_slot);
      if (f->fd < 0 || !note_file(f)) {
        fail_errno();
        return nullptr;
      }
    }
  } catch (const std::bad_alloc&) {
    fail(ERROR_NO_FREE_STORE);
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
  // What is left after a rename, or whatever stood in for the file during a rewrite in place.
  discard(file);
  close_fd(file->folder_fd);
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

bool CanWriteAt(BPTR file) { return file != nullptr && file->place != Place::Direct; }

int32_t WriteAt(BPTR file, uint64_t offset, const void* data, std::size_t size) {
  if (file == nullptr || (data == nullptr && size != 0)) {
    fail(ERROR_REQUIRED_ARG_MISSING);
    return DOSFALSE;
  }
  if (!flush_buffer(file)) return DOSFALSE;
  if (!CanWriteAt(file) || offset > file->written || size > file->written - offset) {
    fail(ERROR_SEEK_ERROR);
    return DOSFALSE;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(file->fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      set_error(file, n < 0 ? dos_error_from_errno(errno) : ERROR_DISK_FULL);
      return DOSFALSE;
    }
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return DOSTRUE;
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

void SetConfinedFolder(const char* folder) {
  std::string normal = folder == nullptr ? std::string() : std::string(folder);
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  const std::lock_guard<std::mutex> lock(confined_mutex);
  confined_folder = std::move(normal);
}

int32_t MakeFolders(const char* path) {
  if (path == nullptr || *path == '\0') {
    fail(ERROR_REQUIRED_ARG_MISSING);
    return DOSFALSE;
  }
  std::string confined;
  if (const std::optional<std::string> relative = below_confined(path, &confined)) {
    // The last component is a folder to make too.
    const int fd = confined_parent(confined, *relative + "/", true);
    if (fd < 0) return DOSFALSE;
    ::close(fd);
    return DOSTRUE;
  }
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    fail(dos_error_from_errno(error.value()));
    return DOSFALSE;
  }
  return DOSTRUE;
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

int32_t write_whole_file(const char* path, const void* data, std::size_t size) {
  BPTR file = Open(path, MODE_NEWFILE);
  if (file == nullptr) return IoErr();
  // Straight from the caller's memory: a buffer would only copy it.
  SetVBuf(file, nullptr, BUF_NONE, 0);
  int32_t rc = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0 && rc == 0) {
    const std::size_t n = std::min<std::size_t>(size, std::size_t{1} << 30);
    if (FWrite(file, p, static_cast<uint32_t>(n), 1) != 1) rc = IoErr();
    p += n;
    size -= n;
  }
  if (rc == 0) SetFileComplete(file);
  if (Close(file) == DOSFALSE && rc == 0) rc = IoErr();
  if (rc != 0) SetIoErr(rc);
  return rc;
}

bool TextFile::commit() {
  if (file_ == nullptr) return false;
  if (ok_) ok_ = FFlush(file_.get()) == DOSTRUE;
  if (ok_) SetFileComplete(file_.get());
  ok_ = Close(file_.release()) == DOSTRUE && ok_;
  return ok_;
}
