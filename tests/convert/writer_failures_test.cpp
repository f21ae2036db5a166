// What every writer shares: a failure is reported as one, leaves no partial file, and keeps
// an existing destination byte for byte; success gives the permissions of a plain create.
#include <sys/stat.h>

#include <string>

#include "convert/dos_file.h"
#include "convert/writers/avif_writer.h"
#include "convert/writers/html_writer.h"
#include "convert/writers/iff_writer.h"
#include "convert/writers/jpeg_writer.h"
#include "convert/writers/jxl_writer.h"
#include "convert/writers/png_writer.h"
#include "convert/writers/tiff_writer.h"
#include "convert/writers/webp_writer.h"
#include "tests/convert/fixtures.h"

namespace {

using fixtures::TempDir;

// Gives the save functions, whose signatures and ways of reporting differ, one shape, so that each
// test can run the same steps over the whole table.
struct Writer {
  const char* name;
  // 0 on success, otherwise the code the writer gave (or left for IoErr).
  int32_t (*write)(const char* path, const BitMap* bm);
};

// The save function returns 1 for success and leaves its error in IoErr. A failure with IoErr at 0
// becomes -1, as passing on the 0 would read as success.
int32_t html(const char* path, const BitMap* bm) {
  const auto w = static_cast<int32_t>(bm->width);
  if (save_bitmap_as_html(path, bm, &w) == 1) return 0;
  return IoErr() != 0 ? IoErr() : -1;
}
// The code is returned by the save function itself, so unlike html and iff nothing is fetched from
// IoErr here.
int32_t png(const char* path, const BitMap* bm) {
  return save_bitmap_as_png(path, bm, static_cast<int32_t>(bm->width), nullptr);
}

int32_t jpeg(const char* path, const BitMap* bm) {
  return save_bitmap_as_jpg(path, bm, static_cast<int32_t>(bm->width), nullptr, 80, 0);
}

// Reports like html: 1 means success, and the error code has to be fetched from IoErr.
int32_t iff(const char* path, const BitMap* bm) {
  const auto w = static_cast<int32_t>(bm->width);
  if (save_bitmap_as_iff(path, bm, &w) == 1) return 0;
  return IoErr() != 0 ? IoErr() : -1;
}

int32_t webp(const char* path, const BitMap* bm) {
  return save_bitmap_as_webp(path, bm, static_cast<int32_t>(bm->width), nullptr);
}
int32_t avif(const char* path, const BitMap* bm) {
  return save_bitmap_as_avif(path, bm, static_cast<int32_t>(bm->width), nullptr);
}
int32_t jxl(const char* path, const BitMap* bm) {
  return save_bitmap_as_jxl(path, bm, static_cast<int32_t>(bm->width), nullptr);
}
int32_t tiff(const char* path, const BitMap* bm) {
  return save_bitmap_as_tiff(path, bm, static_cast<int32_t>(bm->width), nullptr);
}

const Writer kWriters[] = {{"HTML", html}, {"PNG", png},   {"JPEG", jpeg},   {"IFF", iff},
                           {"WebP", webp}, {"AVIF", avif}, {"JPEG XL", jxl}, {"TIFF", tiff}};

TEST(Writers, AFullDiskFailsTheWriteAndKeepsTheOldFile) {
  BitMapPtr bm = fixtures::rgb_picture(300, 200);
  for (const Writer& w : kWriters) {
    TempDir dir;
    const std::string path = dir.file("picture");
    // At 3000 bytes the old file is itself longer than the 256 the child may write, so neither a
    // truncated nor a rewritten destination can pass for it.
    const std::string old(3000, 'o');
    fixtures::write_file(path, old);
    // html and iff take their code from IoErr, so one left by the previous writer must not be
    // mistaken for this one's.
    SetIoErr(0);
    // The limit is applied in a child process, so this process can still write its own files for
    // the next writer.
    const int32_t rc = fixtures::in_child(fixtures::file_size_limit(256), [&] { return w.write(path.c_str(), bm.get()); });
    EXPECT_EQ(rc, ERROR_OBJECT_TOO_LARGE) << w.name;
    const auto now = fixtures::read_file(path);
    EXPECT_EQ(std::string(now.begin(), now.end()), old) << w.name;
    // The exact list of names also catches a temporary file left beside the destination.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"picture"}) << w.name;
  }
}

// On Linux /dev/full can be opened, but writes to it fail for lack of space, so the error comes
// while data is written and not at the open.
TEST(Writers, ADeviceWithNoSpaceGivesDiskFull) {
  BitMapPtr bm = fixtures::rgb_picture(300, 200);
  for (const Writer& w : kWriters) {
    SetIoErr(0);
    EXPECT_EQ(w.write("/dev/full", bm.get()), ERROR_DISK_FULL) << w.name;
    // The code must be in IoErr as well as in the return value, also for the writers that return
    // it directly.
    EXPECT_EQ(IoErr(), ERROR_DISK_FULL) << w.name;
  }
}

TEST(Writers, AnUnwritableDirectoryKeepsTheOldFile) {
  BitMapPtr bm = fixtures::rgb_picture();
  for (const Writer& w : kWriters) {
    fixtures::LockedDir locked;
    // Root passes directory permission checks, so the child gives up its privileges first; the
    // parent keeps its own for reading the file back.
    const int32_t rc = fixtures::in_child(fixtures::become_unprivileged,
                                          [&] { return w.write(locked.old_file.c_str(), bm.get()); });
    EXPECT_EQ(rc, ERROR_WRITE_PROTECTED) << w.name;
    const auto now = fixtures::read_file(locked.old_file);
    EXPECT_EQ(std::string(now.begin(), now.end()), locked.old_contents) << w.name;
    EXPECT_EQ(locked.dir.names(), std::vector<std::string>{"old.bin"}) << w.name;
  }
}

TEST(Writers, FinishedFilesHaveTheModeOfAPlainCreateOrKeepTheirs) {
  BitMapPtr bm = fixtures::rgb_picture();
  for (const Writer& w : kWriters) {
    TempDir dir;
    // Fixing the mask makes the expected mode certain: 0666 without the bits of 022 is 0644.
    const mode_t old_mask = ::umask(022);
    ASSERT_EQ(w.write(dir.file("new").c_str(), bm.get()), 0) << w.name;
    ::umask(old_mask);
    // Zeroed, so that a failed stat leaves mode 0 and the check below fails.
    struct stat st {};
    ::stat(dir.file("new").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << w.name;

    // The second half replaces an existing file. Its mode 0660 differs from the 0644 of a new one,
    // so finding it afterwards shows that it was carried over.
    fixtures::write_file(dir.file("old"), "x");
    ::chmod(dir.file("old").c_str(), 0660);
    ASSERT_EQ(w.write(dir.file("old").c_str(), bm.get()), 0) << w.name;
    ::stat(dir.file("old").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << w.name;
    // The old file held one byte; a larger size shows that the contents really were replaced.
    EXPECT_GT(st.st_size, 1) << w.name;
  }
}

TEST(Writers, WritingTheSameBitmapTwiceLeavesItUnchanged) {
  BitMapPtr bm = fixtures::rgb_picture();
  // Copies height times bytes_per_row from row 0 on, which relies on the rows lying one after the
  // other in memory.
  const std::vector<uint8_t> before(bm->row(0), bm->row(0) + bm->bytes_per_row * bm->height);
  TempDir dir;
  // The folder is shared by the loop, so from the second writer on both writes replace files of
  // the writer before.
  for (const Writer& w : kWriters) {
    ASSERT_EQ(w.write(dir.file("a").c_str(), bm.get()), 0) << w.name;
    ASSERT_EQ(w.write(dir.file("b").c_str(), bm.get()), 0) << w.name;
    EXPECT_EQ(fixtures::read_file(dir.file("a")), fixtures::read_file(dir.file("b"))) << w.name;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), bm->row(0))) << w.name;
  }
}

}  // namespace
