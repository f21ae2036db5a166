// A source that is not a regular file is refused at once, before anything is read from it:
// a FIFO without a writer would block the open, a device could be read forever.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixtures.h"

namespace {

using fixtures::TempDir;

// Decodes path in a child so that a decoder stuck on it fails the case instead of the whole
// run; the reason, or "still reading" when the child had to be stopped.
std::string reason_for(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    DecodedPicture picture;
    std::string reason;
    const bool decoded = decode_picture(path.c_str(), &picture, &reason);
    if (decoded) reason = "decoded";
    const ssize_t n = ::write(fds[1], reason.data(), reason.size());
    ::_exit(n == static_cast<ssize_t>(reason.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string reason = "still reading";
  pollfd ready{fds[0], POLLIN, 0};
  // Generous for a loaded machine; a refusal takes no time, a blocked open takes forever.
  if (::poll(&ready, 1, 10000) == 1) {
    reason.clear();
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) reason.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return reason;
}

TEST(SpecialSources, AreRefusedWithWhatTheyAre) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = dir.file("socket.png");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string folder = dir.file("folder.png");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

  const struct {
    std::string path;
    const char* reason;
  } table[] = {
      {fifo, "cannot read file: Is a FIFO"},
      // A socket cannot be opened at all; the system's word for it is reason enough.
      {socket_path, "cannot read file: No such device or address"},
      {"/dev/zero", "cannot read file: Is a device"},
      {folder, "cannot read file: Is a directory"},
  };
  for (const auto& row : table) EXPECT_EQ(reason_for(row.path), row.reason) << row.path;
  ::close(sock);
}

}  // namespace
