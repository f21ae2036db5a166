// The file layer: a destination is replaced only by a complete file, keeps its permissions,
// and every failure leaves its code.
#include "convert/dos_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cstring>
#include <memory>
#include <string>

#include "tests/convert/fixtures.h"

namespace {

using fixtures::read_file;
using fixtures::TempDir;

// The tests here write files through the buffered layer and then look at the result from outside:
// the bytes on disk, the permission bits and the names left in a scratch directory. The usual path
// is to open a destination, choose a buffer, write blocks, mark the file complete and close it,
// and the result of the close says whether the destination was replaced. The reason for a failure
// is kept apart from the return value and read with IoErr, so several tests set it to 0 first to
// be sure that the code comes from the call under test.
std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Follows links, and masks off the file type: a regular file's 0100640 comes back as 0640. The
// struct starts zeroed, so a path that cannot be examined gives 0, which matches none of the modes
// expected here.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Writes text in pieces through the layer; complete says whether to mark it complete.
int32_t write_through(const std::string& path, const std::string& data, bool complete) {
  BPTR f = Open(path.c_str(), MODE_NEWFILE);
  if (f == nullptr) return DOSFALSE;
  // Pieces of 7 bytes against a buffer of 16: two pieces make 14, and the third crosses the end of
  // the buffer, so longer texts pass through the flush as well as the copy into the buffer.
  SetVBuf(f, nullptr, BUF_FULL, 16);
  for (std::size_t i = 0; i < data.size(); i += 7) {
    const std::string piece = data.substr(i, 7);
    // FWrite counts whole blocks, not bytes, so 1 means the entire piece was taken. After a
    // failure the loop ends but the file is still closed below, which also frees the handle.
    if (FWrite(f, piece.data(), static_cast<uint32_t>(piece.size()), 1) != 1) break;
  }
  // This also runs after a failed write. The caller learns of the failure from Close, which
  // refuses a file with a write error even when it is marked complete.
  if (complete) SetFileComplete(f);
  return Close(f);
}

TEST(DosFile, ACompleteFileReplacesTheDestinationAndNothingElseRemains) {
  TempDir dir;
  const std::string path = dir.file("out.txt");
  const std::string data(1000, 'x');
  EXPECT_EQ(write_through(path, data, true), DOSTRUE);
  EXPECT_EQ(text(read_file(path)), data);
  // The second text is far shorter than the first 1000 bytes, so writing over the old file in
  // place without cutting it would leave a tail of x behind.
  EXPECT_EQ(write_through(path, "second, shorter", true), DOSTRUE);
  EXPECT_EQ(text(read_file(path)), "second, shorter");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.txt"});
}

TEST(DosFile, AFileClosedWithoutBeingCompleteIsDiscarded) {
  TempDir dir;
  const std::string path = dir.file("out.txt");
  fixtures::write_file(path, "old contents");
  // DOSFALSE here does not mean that a write failed: a close without the complete mark reports the
  // discard in the same way.
  EXPECT_EQ(write_through(path, "new contents that never finished", false), DOSFALSE);
  EXPECT_EQ(text(read_file(path)), "old contents");
  EXPECT_EQ(write_through(dir.file("new.txt"), "abandoned", false), DOSFALSE);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.txt"});
}

TEST(DosFile, ANewFileGetsTheUmaskAndAReplacedOneKeepsItsBits) {
  TempDir dir;
  // The umask belongs to the whole process, so it is put back before anything is checked. A plain
  // create asks for 0666, and 0666 without the bits of 027 leaves 0640.
  const mode_t old_mask = ::umask(027);
  EXPECT_EQ(write_through(dir.file("new.txt"), "a", true), DOSTRUE);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir.file("new.txt")), 0640u);

  const std::string kept = dir.file("kept.txt");
  fixtures::write_file(kept, "old");
  ::chmod(kept.c_str(), 0604);
  // 0604 is not what a new file would get under a common umask such as 022, which gives 0644, so
  // the bits can only have come from the replaced file.
  EXPECT_EQ(write_through(kept, "new", true), DOSTRUE);
  EXPECT_EQ(mode_of(kept), 0604u);
}

TEST(DosFile, ALinkedDestinationIsReplacedBehindTheLink) {
  TempDir dir;
  const std::string target = dir.file("target.txt");
  const std::string link = dir.file("link.txt");
  fixtures::write_file(target, "old");
  // The link text is relative and is resolved from the link's own folder, not from the working
  // directory of the test.
  ASSERT_EQ(::symlink("target.txt", link.c_str()), 0);
  EXPECT_EQ(write_through(link, "through the link", true), DOSTRUE);
  // Renaming the finished file onto the link's own path would turn the link into a regular file;
  // the rename has to happen at the path it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(text(read_file(target)), "through the link");

  // A dangling link gets the file it names, as a plain create would make it.
  std::filesystem::create_directory(dir.file("other"));
  const std::string dangling = dir.file("dangling.txt");
  ASSERT_EQ(::symlink("other/not-yet.txt", dangling.c_str()), 0);
  EXPECT_EQ(write_through(dangling, "made", true), DOSTRUE);
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(text(read_file(dir.file("other/not-yet.txt"))), "made");
}

// The descriptor of the temporary whose name starts with prefix, or -1.
int descriptor_of(const std::string& prefix) {
  // Linux lists each open descriptor here as a link named by its number, pointing to the path of
  // the open file.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code instead of an exception, an entry that cannot be read is skipped and the
    // search goes on.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(e.path(), error).string();
    if (!error && target.starts_with(prefix)) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// Should another file come to stand under the temporary's number (the process closed it and
// opened something else, or put a file onto it), the owner and mode meant for the temporary
// must not land on that file, and nothing is put in place.
TEST(DosFile, ATemporaryWhoseDescriptorNowNamesAnotherFileIsNotPutInPlace) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    TempDir dir;
    const std::string path = dir.file("out.txt");
    if (existing) {
      fixtures::write_file(path, "old");
      ::chmod(path.c_str(), 0644);
    }
    const std::string other = dir.file("other.txt");
    fixtures::write_file(other, "someone else's");
    ::chmod(other.c_str(), 0600);
    BPTR f = Open(path.c_str(), MODE_NEWFILE);
    ASSERT_NE(f, nullptr);
    // The temporary lies in the destination's folder under a hidden name that begins with a dot,
    // the final name and another dot.
    const int fd = descriptor_of(dir.file(".out.txt."));
    ASSERT_GE(fd, 0);
    // Opened for writing, so the bytes flushed through the borrowed number are accepted and the
    // refusal below must come from the changed identity of the file, not from a write error.
    const int replacement = ::open(other.c_str(), O_RDWR | O_APPEND);
    // dup2 closes the temporary behind the layer's back and makes the same number refer to
    // other.txt.
    ASSERT_EQ(::dup2(replacement, fd), fd);
    ::close(replacement);
    EXPECT_EQ(FWrite(f, "new", 3, 1), 1);
    SetFileComplete(f);
    EXPECT_EQ(Close(f), DOSFALSE);
    // Had the mode meant for the temporary been applied through the number, the private 0600 would
    // have changed.
    EXPECT_EQ(mode_of(other), 0600u);
    if (existing) {
      EXPECT_EQ(text(read_file(path)), "old");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST(DosFile, OpenFailuresGiveTheirCodesAndCreateNothing) {
  TempDir dir;
  struct Case {
    std::string path;
    int32_t mode;
    int32_t code;
  };
  // Each row has one reason to be refused. The last path is a good one, so only its mode number
  // can be at fault.
  const Case cases[] = {
      {dir.file("missing/out.txt"), MODE_NEWFILE, ERROR_OBJECT_NOT_FOUND},
      {dir.path(), MODE_NEWFILE, ERROR_OBJECT_WRONG_TYPE},
      {"", MODE_NEWFILE, ERROR_OBJECT_NOT_FOUND},
      {dir.file("out.txt"), 1005, ERROR_ACTION_NOT_KNOWN},
  };
  for (const Case& c : cases) {
    // Two rows expect the same code, so one left over from an earlier row must not be able to
    // satisfy the check.
    SetIoErr(0);
    EXPECT_EQ(Open(c.path.c_str(), c.mode), nullptr) << c.path;
    EXPECT_EQ(IoErr(), c.code) << c.path;
  }
  SetIoErr(0);
  EXPECT_EQ(Open(nullptr, MODE_NEWFILE), nullptr);
  EXPECT_EQ(IoErr(), ERROR_REQUIRED_ARG_MISSING);
  EXPECT_TRUE(dir.names().empty());
}

TEST(DosFile, AnUnwritableDirectoryRefusesAndKeepsTheOldFile) {
  fixtures::LockedDir locked;
  // The privileges are dropped in a child because they could not be regained afterwards. The child
  // hands back just a number, with 0 standing for an open that wrongly succeeded, and the checks
  // are made in the parent.
  const int32_t code = fixtures::in_child(fixtures::become_unprivileged, [&] {
    BPTR f = Open(locked.old_file.c_str(), MODE_NEWFILE);
    return f == nullptr ? IoErr() : 0;
  });
  EXPECT_EQ(code, ERROR_WRITE_PROTECTED);
  EXPECT_EQ(text(read_file(locked.old_file)), locked.old_contents);
  EXPECT_EQ(locked.dir.names(), std::vector<std::string>{"old.bin"});
}

TEST(DosFile, AFileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  fixtures::write_file(path, "before");
  // The limit would bind the whole test process, so it is set in a child. With its signal ignored
  // there, a write past 4096 bytes fails with an error instead of ending the process.
  const int32_t code = fixtures::in_child(fixtures::file_size_limit(4096), [&] {
    const std::string big(100000, 'z');
    return write_through(path, big, true) == DOSTRUE ? 0 : IoErr();
  });
  EXPECT_EQ(code, ERROR_OBJECT_TOO_LARGE);
  EXPECT_EQ(text(read_file(path)), "before");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.bin"});
}

TEST(DosFile, AFullDeviceFailsTheWriteOrTheFlushWithDiskFull) {
  // On Linux this device accepts an open, but each write to it fails for lack of space.
  BPTR f = Open("/dev/full", MODE_NEWFILE);
  ASSERT_NE(f, nullptr);
  char block[100] = {};
  SetIoErr(0);
  // Buffered: the failure shows at the flush; afterwards every write fails with the same code.
  EXPECT_EQ(FWrite(f, block, sizeof block, 1), 1);
  EXPECT_EQ(FFlush(f), DOSFALSE);
  EXPECT_EQ(IoErr(), ERROR_DISK_FULL);
  SetIoErr(0);
  // The block would fit the buffer again, but the earlier failure sticks to the handle, so nothing
  // more is accepted.
  EXPECT_EQ(FWrite(f, block, sizeof block, 1), 0);
  EXPECT_EQ(IoErr(), ERROR_DISK_FULL);
  SetFileComplete(f);
  // Marking the file complete does not cancel an earlier write error.
  EXPECT_EQ(Close(f), DOSFALSE);
  EXPECT_EQ(IoErr(), ERROR_DISK_FULL);

  f = Open("/dev/full", MODE_NEWFILE);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(SetVBuf(f, nullptr, BUF_NONE, 0), 0);
  // Without a buffer the error shows in the write itself: none of the three blocks of 10 bytes is
  // counted.
  EXPECT_EQ(FWrite(f, block, 10, 3), 0);
  Close(f);
}

TEST(DosFile, LineBufferingLooksForLineEndsOnlyInsideTheBlock) {
  TempDir dir;
  const std::string path = dir.file("lines");
  BPTR f = Open(path.c_str(), MODE_NEWFILE);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(SetVBuf(f, nullptr, BUF_LINE, 16), 0);
  // Exactly as long as the block, so a scan past its end is a heap overflow under ASan.
  std::unique_ptr<char[]> block(new char[20]);
  // The first 16 bytes fill the empty buffer and 4 are left over, with no line end among them.
  std::memset(block.get(), 'x', 20);
  block[2] = '\n';  // only in the part that tops the buffer up
  EXPECT_EQ(FWrite(f, block.get(), 20, 1), 1);
  SetFileComplete(f);
  EXPECT_EQ(Close(f), DOSTRUE);
  EXPECT_EQ(read_file(path).size(), 20u);
}

TEST(DosFile, BlocksAreWrittenWholeWhateverTheBuffering) {
  TempDir dir;
  for (const int32_t type : {BUF_LINE, BUF_FULL, BUF_NONE}) {
    const std::string path = dir.file("out" + std::to_string(type));
    BPTR f = Open(path.c_str(), MODE_NEWFILE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(SetVBuf(f, nullptr, type, 10), 0);
    std::string expected;
    for (int i = 0; i < 50; ++i) {
      // The lengths run from 1 to 23 bytes, below, at and above the buffer's 10; i = 9 gives nine
      // letters and the line end, exactly 10. The changing letter makes a lost or swapped block
      // visible.
      const std::string block = std::string(static_cast<std::size_t>(i % 23), 'a' + i % 26) + "\n";
      EXPECT_EQ(FWrite(f, block.data(), static_cast<uint32_t>(block.size()), 1), 1);
      expected += block;
    }
    // Three blocks of 2 bytes: the result is 3, not 6.
    EXPECT_EQ(FWrite(f, "abcdef", 2, 3), 3);
    expected += "abcdef";
    SetFileComplete(f);
    EXPECT_EQ(Close(f), DOSTRUE);
    EXPECT_EQ(text(read_file(path)), expected) << type;
  }
}

TEST(DosFile, WriteAtPutsBytesOverOnesWrittenAndRefusesWhatCannotBeRewritten) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  BPTR f = Open(path.c_str(), MODE_NEWFILE);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(CanWriteAt(f));
  // The first bytes still in the buffer, the rest written past it.
  EXPECT_EQ(FWrite(f, "0123456789", 10, 1), 1);
  EXPECT_EQ(WriteAt(f, 2, "ab", 2), DOSTRUE);
  EXPECT_EQ(FWrite(f, "xyz", 3, 1), 1);
  EXPECT_EQ(WriteAt(f, 11, "YZ", 2), DOSTRUE);
  // 13 bytes have been written, and 7 more from offset 12 would end at 19. The request is refused
  // as a whole: the Z at offset 12 stays.
  EXPECT_EQ(WriteAt(f, 12, "toolong", 7), DOSFALSE);
  EXPECT_EQ(IoErr(), ERROR_SEEK_ERROR);
  // Lands at offset 13, after the last byte, so rewriting earlier bytes has not moved the place
  // where the next write goes.
  EXPECT_EQ(FWrite(f, "!", 1, 1), 1);
  SetFileComplete(f);
  EXPECT_EQ(Close(f), DOSTRUE);
  EXPECT_EQ(text(read_file(path)), "01ab456789xYZ!");

  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader must come first: opening a pipe for writing waits for one, while a non-blocking
  // open for reading returns at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  BPTR p = Open(fifo.c_str(), MODE_NEWFILE);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(CanWriteAt(p));
  EXPECT_EQ(FWrite(p, "abc", 3, 1), 1);
  // Offset 0 lies within what was written, so the refusal is due to the pipe and not to the range.
  EXPECT_EQ(WriteAt(p, 0, "x", 1), DOSFALSE);
  EXPECT_EQ(IoErr(), ERROR_SEEK_ERROR);
  SetFileComplete(p);
  Close(p);
  char got[8] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 3);
  EXPECT_STREQ(got, "abc");
  ::close(reader);
}

TEST(DosFile, DeleteFileRemovesOrSaysWhy) {
  TempDir dir;
  const std::string path = dir.file("gone.txt");
  fixtures::write_file(path, "x");
  EXPECT_EQ(DeleteFile(path.c_str()), DOSTRUE);
  EXPECT_FALSE(fixtures::exists(path));
  EXPECT_EQ(DeleteFile(path.c_str()), DOSFALSE);
  EXPECT_EQ(IoErr(), ERROR_OBJECT_NOT_FOUND);
}

TEST(DosFile, EveryCodeHasAText) {
  const struct {
    int err;
    int32_t code;
    const char* text;
  } cases[] = {
      {ENOMEM, 103, "not enough memory available"},
      {ENOENT, 205, "object not found"},
      {EACCES, 223, "file is write protected"},
      {EROFS, 214, "disk is write-protected"},
      {ENOSPC, 221, "disk is full"},
      {EDQUOT, 221, "disk is full"},
      {EFBIG, 207, "object is too large"},
      {EISDIR, 212, "object is not of the required type"},
      {ENOTDIR, 204, "directory not found"},
  };
  // Goes from errno to code to text. A full disk and an exceeded quota share code 221.
  for (const auto& c : cases) {
    EXPECT_EQ(dos_error_from_errno(c.err), c.code) << c.err;
    EXPECT_STREQ(dos_error_text(c.code), c.text);
  }
  EXPECT_STREQ(dos_error_text(115), "bad number");
  EXPECT_STREQ(dos_error_text(116), "required argument missing");
  // An errno without a code of its own keeps the system's message through both conversions, while
  // a number that belongs to neither gets the general text.
  EXPECT_STREQ(dos_error_text(dos_error_from_errno(EIO)), std::strerror(EIO));
  EXPECT_STREQ(dos_error_text(9999), "unknown error");
}

TEST(TextFile, WritesCommitOnlyWhenEverythingSucceeded) {
  TempDir dir;
  const std::string path = dir.file("page.html");
  {
    TextFile out;
    // With an 8-byte buffer the 7 bytes of the first write fit, and the second write overflows it.
    ASSERT_TRUE(out.open(path.c_str(), 8));
    EXPECT_TRUE(out.write("hello, "));
    EXPECT_TRUE(out.write("world"));
    EXPECT_TRUE(out.commit());
  }
  EXPECT_EQ(text(read_file(path)), "hello, world");
  {
    // No commit before the end of the block: the destructor must drop the text and leave the page
    // from the first block.
    TextFile out;
    ASSERT_TRUE(out.open(path.c_str()));
    EXPECT_TRUE(out.write("dropped"));
  }
  EXPECT_EQ(text(read_file(path)), "hello, world");
  TextFile full;
  ASSERT_TRUE(full.open("/dev/full", 8));
  const bool wrote = full.write("more than eight bytes");
  // The error may show in the write or in the commit, so either is accepted. After a failed write
  // the commit is not called and cannot disturb the code checked next.
  EXPECT_FALSE(wrote && full.commit());
  EXPECT_EQ(IoErr(), ERROR_DISK_FULL);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"page.html"});
}

}  // namespace
