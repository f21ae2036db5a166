/*
 * Opens folders one component at a time, each from the descriptor of the one before, and helps
 * callers that must still follow a link or pass a path string.
 */
#include "convert/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int open_folder_beneath(int base, std::string_view relative, bool make) {
  // A duplicate, since the loop closes fd at each step while base stays the caller's; an empty
  // relative returns this duplicate.
  int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(fd);
      errno = EXDEV;
      return -1;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd, part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST means the name appeared in the meantime; the second open still refuses a link
      // there.
      if (::mkdirat(fd, part.c_str(), 0777) == 0 || errno == EEXIST) next = ::openat(fd, part.c_str(), kFlags);
    }
    if (next < 0) {
      // Kept now, because fstatat and close may overwrite errno.
      int err = errno;
      // A link to a folder gives ENOTDIR with O_DIRECTORY on some kernels: say what it is.
      struct stat st {};
      if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
      ::close(fd);
      errno = err;
      return -1;
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

bool link_may_be_followed(unsigned folder_mode, unsigned folder_owner, unsigned link_owner) {
  const bool shared = (folder_mode & S_ISVTX) != 0 && (folder_mode & S_IWOTH) != 0;
  // Mode 01777 is shared, so the owners decide; 0777 lacks the sticky bit and passes any link.
  return !shared || link_owner == folder_owner || link_owner == ::geteuid();
}

std::string path_through(int fd, std::string_view name) {
  std::string folder = "/proc/self/fd/" + std::to_string(fd);
  struct stat through {}, direct {};
  // stat follows the /proc entry, so equal inode and device show that it leads to fd's folder.
  if (::stat(folder.c_str(), &through) != 0 || ::fstat(fd, &direct) != 0 ||
      through.st_ino != direct.st_ino || through.st_dev != direct.st_dev)
    return {};
  return folder + "/" + std::string(name);
}
