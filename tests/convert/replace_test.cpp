// Replacing an existing file keeps what its users rely on: a folder they may not write to, a
// second hard link, the owner, group, mode, ACL and user attributes; and the old contents
// survive every failed rewrite.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "convert/dos_file.h"
#include "tests/convert/fixtures.h"

namespace {

using fixtures::read_file;
using fixtures::TempDir;

constexpr int32_t kCannotProve = -2;  // the child could write the folder after all

const std::string kOld(3000, 'o');
const std::string kNew = [] {
  std::string s(100000, ' ');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}();

std::string text_of(const std::string& path) {
  const auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// Writes data through the layer, complete; 0 when the file was put in place, else the code.
int32_t replace_with(const std::string& path, const std::string& data) {
  BPTR f = Open(path.c_str(), MODE_NEWFILE);
  if (f == nullptr) return IoErr();
  if (FWrite(f, data.data(), static_cast<uint32_t>(data.size()), 1) != 1) {
    Close(f);
    return IoErr();
  }
  SetFileComplete(f);
  return Close(f) == DOSTRUE ? 0 : IoErr();
}

// As replace_with, but the file-size limit only starts once the new contents are complete,
// so that it strikes the rewrite of the old file itself.
int32_t replace_then_hit_size_limit(const std::string& path, const std::string& data, rlim_t limit) {
  BPTR f = Open(path.c_str(), MODE_NEWFILE);
  if (f == nullptr) return IoErr();
  if (FWrite(f, data.data(), static_cast<uint32_t>(data.size()), 1) != 1 || FFlush(f) != DOSTRUE) {
    Close(f);
    return IoErr();
  }
  SetFileComplete(f);
  fixtures::file_size_limit(limit)();
  return Close(f) == DOSTRUE ? 0 : IoErr();
}

bool folder_is_writable(const std::string& dir) {
  const std::string probe = dir + "/.probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// A folder the unprivileged child may not write to, with old.bin inside that it may write.
struct ReadOnlyFolder {
  TempDir dir;
  std::string file = dir.file("old.bin");
  ReadOnlyFolder() {
    fixtures::write_file(file, kOld);
    ::chmod(file.c_str(), 0644);
    if (::geteuid() == 0) {
      ::chmod(dir.path().c_str(), 0755);
      ::chown(file.c_str(), 65534, 65534);
    } else {
      ::chmod(dir.path().c_str(), 0555);
    }
  }
};

// Runs a tool without a shell; its standard output, or nothing when it could not run or failed.
std::optional<std::string> tool(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(Replace, AWritableFileInAFolderTheUserCannotWriteIsRewrittenInPlace) {
  // Where the new contents wait: the user's temporary folder, or memory when that is unusable.
  for (const char* tmpdir : {"", "/nonexistent-temporary-folder"}) {
    ReadOnlyFolder ro;
    const ino_t inode = stat_of(ro.file).st_ino;
    const int32_t rc = fixtures::in_child(fixtures::become_unprivileged, [&] {
      if (folder_is_writable(ro.dir.path())) return kCannotProve;
      if (*tmpdir != '\0') ::setenv("TMPDIR", tmpdir, 1);
      return replace_with(ro.file, kNew);
    });
    if (rc == kCannotProve) GTEST_SKIP() << "this user may write to a folder made read-only; run as root or without CAP_DAC_OVERRIDE";
    EXPECT_EQ(rc, 0) << dos_error_text(rc) << " with TMPDIR=" << tmpdir;
    EXPECT_EQ(text_of(ro.file), kNew) << tmpdir;
    EXPECT_EQ(stat_of(ro.file).st_ino, inode) << tmpdir;
    EXPECT_EQ(ro.dir.names(), std::vector<std::string>{"old.bin"}) << tmpdir;
  }
}

TEST(Replace, AHardLinkedFileIsRewrittenThroughEitherNameAndStaysOneFile) {
  TempDir dir;
  const std::string a = dir.file("a.png"), b = dir.file("b.png");
  fixtures::write_file(a, kOld);
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  const ino_t inode = stat_of(a).st_ino;
  // Longer, then shorter than what was there: the rest of the old file must not linger.
  for (const auto& [name, data] : {std::pair{b, kNew}, std::pair{a, std::string("short")}}) {
    ASSERT_EQ(replace_with(name, data), 0) << dos_error_text(IoErr());
    EXPECT_EQ(text_of(a), data);
    EXPECT_EQ(text_of(b), data);
    EXPECT_EQ(stat_of(a).st_ino, inode);
    EXPECT_EQ(stat_of(b).st_ino, inode);
    EXPECT_EQ(stat_of(a).st_nlink, 2u);
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.png", "b.png"}));
}

TEST(Replace, AFailedRewriteInAFolderTheUserCannotWriteWritesTheOldBytesBack) {
  ReadOnlyFolder ro;
  const int32_t rc = fixtures::in_child(fixtures::become_unprivileged, [&] {
    if (folder_is_writable(ro.dir.path())) return kCannotProve;
    return replace_then_hit_size_limit(ro.file, kNew, 8192);
  });
  if (rc == kCannotProve) GTEST_SKIP() << "this user may write to a folder made read-only; run as root or without CAP_DAC_OVERRIDE";
  EXPECT_EQ(rc, ERROR_OBJECT_TOO_LARGE) << dos_error_text(rc);
  EXPECT_EQ(text_of(ro.file), kOld);
  EXPECT_EQ(ro.dir.names(), std::vector<std::string>{"old.bin"});
}

TEST(Replace, AFailedRewriteOfAHardLinkedFileWritesTheOldBytesBack) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  fixtures::write_file(a, kOld);
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  const int32_t rc = fixtures::in_child([] {}, [&] { return replace_then_hit_size_limit(b, kNew, 8192); });
  EXPECT_EQ(rc, ERROR_OBJECT_TOO_LARGE) << dos_error_text(rc);
  EXPECT_EQ(text_of(a), kOld);
  EXPECT_EQ(stat_of(a).st_ino, stat_of(b).st_ino);
  // Neither the new contents nor the copy of the old ones are left beside the file.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a", "b"}));
}

TEST(Replace, AnOwnerTheUserCannotGiveAwayIsKeptByRewritingInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another owner than its writer";
  TempDir dir;
  ::chown(dir.path().c_str(), 65534, 65534);  // the child may write the folder...
  const std::string file = dir.file("shared.bin");
  fixtures::write_file(file, kOld);
  ::chmod(file.c_str(), 0666);  // ...and the file, but not give it away
  const int32_t rc = fixtures::in_child(fixtures::become_unprivileged, [&] { return replace_with(file, kNew); });
  EXPECT_EQ(rc, 0) << dos_error_text(rc);
  EXPECT_EQ(text_of(file), kNew);
  EXPECT_EQ(stat_of(file).st_uid, 0u);
  EXPECT_EQ(stat_of(file).st_gid, 0u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"shared.bin"});
}

// A scratch folder on a file system with user attributes and POSIX ACLs: under the temporary
// folder, else under the build tree; none (empty path) when neither takes them.
struct AttributeFolder {
  std::string path;
  AttributeFolder() {
    for (const auto& base : {std::filesystem::temp_directory_path(), std::filesystem::current_path()}) {
      std::string tmpl = (base / "picarello-attributes-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      const std::string probe = tmpl + "/probe";
      fixtures::write_file(probe, "x");
      const bool ok = tool({"setfattr", "-n", "user.probe", "-v", "1", probe}) && tool({"setfacl", "-m", "u:65534:r", probe});
      ::unlink(probe.c_str());
      if (ok) {
        path = tmpl;
        return;
      }
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    }
  }
  ~AttributeFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  AttributeFolder(const AttributeFolder&) = delete;
};

constexpr const char* kNoAttributes =
    "no file system under the temporary folder or the build tree takes user attributes and POSIX ACLs "
    "(or setfacl/setfattr from the acl and attr packages are missing)";

TEST(Replace, OwnerGroupModeAclAndAttributesSurviveReplacement) {
  const AttributeFolder folder;
  if (folder.path.empty()) GTEST_SKIP() << kNoAttributes;
  const std::string* dir = &folder.path;
  const bool root = ::geteuid() == 0;
  const std::string file = *dir + "/picture.iff";
  fixtures::write_file(file, kOld);
  ASSERT_TRUE(tool({"setfacl", "-m", "u:65534:r,g:65534:rw", file}));
  ASSERT_TRUE(tool({"setfattr", "-n", "user.comment", "-v", "seven by five", file}));
  ASSERT_TRUE(tool({"setfattr", "-n", "user.origin", "-v", "0x00ff10", file}));
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 2345), 0);
  }
  ASSERT_EQ(::chmod(file.c_str(), root ? 04760 : 0760), 0);
  const struct stat before = stat_of(file);
  const auto acl = tool({"getfacl", "-c", "-n", file});
  const auto attributes = tool({"getfattr", "-d", "--absolute-names", file});
  ASSERT_TRUE(acl && attributes);
  ASSERT_NE(acl->find("user:65534:r--"), std::string::npos) << *acl;

  ASSERT_EQ(replace_with(file, kNew), 0) << dos_error_text(IoErr());
  const struct stat after = stat_of(file);
  EXPECT_EQ(text_of(file), kNew);
  // With one name in a writable folder the replacement is a rename, which no crash can split.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(tool({"getfacl", "-c", "-n", file}), acl);
  EXPECT_EQ(tool({"getfattr", "-d", "--absolute-names", file}), attributes);
}

TEST(Replace, AFolderDefaultAclDoesNotGrowOnAReplacedFileThatHadNone) {
  const AttributeFolder folder;
  if (folder.path.empty()) GTEST_SKIP() << kNoAttributes;
  const std::string* dir = &folder.path;
  ASSERT_TRUE(tool({"setfacl", "-d", "-m", "u:65534:rwx", *dir}));
  const std::string file = *dir + "/plain.png";
  fixtures::write_file(file, kOld);
  ASSERT_TRUE(tool({"setfacl", "-b", file}));
  ::chmod(file.c_str(), 0600);
  const auto acl = tool({"getfacl", "-c", "-n", file});
  ASSERT_EQ(replace_with(file, kNew), 0) << dos_error_text(IoErr());
  EXPECT_EQ(tool({"getfacl", "-c", "-n", file}), acl);
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u);
}

}  // namespace
