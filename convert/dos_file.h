// The file layer the writers stand on: DOS-style calls over POSIX, with AmigaDOS-style error
// codes, that never leave a broken file behind.
//
// Open(path, MODE_NEWFILE) collects what the writer sends in a temporary file. Close puts it
// in place only when the writer has called SetFileComplete and every write, flush and sync
// succeeded; any other Close throws the temporary away, so an existing destination stays
// byte-identical after a failed or abandoned write. A new file gets 0666 less the umask.
//
// An existing file is replaced in the way that keeps what it had:
// - One name, in a folder we may write to: a hidden temporary beside it gets the old file's
//   owner, group, permission bits, POSIX ACL and user extended attributes and is renamed over
//   it, so no partial file is ever visible under the name.
// - Otherwise (a second hard link, a folder we may not write to, an owner we may not give
//   away, attributes that cannot be copied, a name that cannot be renamed over): the file is
//   rewritten in place, keeping its inode and so all of the above. The new contents are
//   complete first (beside the file, else in an unnamed file in the user's temporary folder,
//   else in memory), and a synced copy of the old contents is made in the same way before the
//   first byte changes. Should the rewrite fail (disk full, file-size limit, I/O error), the old
//   contents are written back and the failure is reported. Only a crash during the rewrite
//   can leave the file mixed; when the folder allowed a copy beside the file, that hidden copy
//   then still holds the old contents. Both copies cost the file's size in the temporary
//   folder (or memory) for the moment of the rewrite; a copy that cannot be made refuses the
//   write before the file is touched.
// A symbolic link is followed, so the file it points at is the one replaced; but not another
// user's link in a sticky folder that everyone may write to (/tmp), nor any link below the
// confined folder (SetConfinedFolder). A destination
// that exists and is not a regular file (a device, a FIFO) is written directly; a folder is
// refused.
//
// Every failing call leaves its code for IoErr(); codes stay until the next failure or
// SetIoErr. A handle remembers its first error: later writes fail at once with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

struct DosFile;
using BPTR = DosFile*;

inline constexpr int32_t DOSTRUE = -1;
inline constexpr int32_t DOSFALSE = 0;

inline constexpr int32_t MODE_NEWFILE = 1006;  // create, or replace when complete

// SetVBuf buffering types.
inline constexpr int32_t BUF_LINE = 0;
inline constexpr int32_t BUF_FULL = 1;
inline constexpr int32_t BUF_NONE = 2;

// Error codes. Errors of the system without a code of their own come back as
// ERROR_SYSTEM_BASE + errno; dos_error_text knows those too.
inline constexpr int32_t ERROR_NO_FREE_STORE = 103;
inline constexpr int32_t ERROR_BAD_TEMPLATE = 114;
inline constexpr int32_t ERROR_BAD_NUMBER = 115;
inline constexpr int32_t ERROR_REQUIRED_ARG_MISSING = 116;
inline constexpr int32_t ERROR_OBJECT_IN_USE = 202;
inline constexpr int32_t ERROR_DIR_NOT_FOUND = 204;
inline constexpr int32_t ERROR_OBJECT_NOT_FOUND = 205;
inline constexpr int32_t ERROR_OBJECT_TOO_LARGE = 207;
inline constexpr int32_t ERROR_ACTION_NOT_KNOWN = 209;
inline constexpr int32_t ERROR_INVALID_COMPONENT_NAME = 210;
// Also what the writers leave when a picture cannot be put into their format (a size the
// format cannot describe, an image the codec library refuses).
inline constexpr int32_t ERROR_OBJECT_WRONG_TYPE = 212;
inline constexpr int32_t ERROR_DISK_WRITE_PROTECTED = 214;
inline constexpr int32_t ERROR_RENAME_ACROSS_DEVICES = 215;
inline constexpr int32_t ERROR_TOO_MANY_LEVELS = 217;
inline constexpr int32_t ERROR_DEVICE_NOT_MOUNTED = 218;
inline constexpr int32_t ERROR_SEEK_ERROR = 219;
inline constexpr int32_t ERROR_DISK_FULL = 221;
inline constexpr int32_t ERROR_WRITE_PROTECTED = 223;
inline constexpr int32_t ERROR_NOT_A_DOS_DISK = 225;
// Our own: a JPEG side above 65500 pixels, the most the format's coders take.
inline constexpr int32_t ERROR_JPEG_SIDE_TOO_LARGE = 901;
// Our own: a WebP side above 16383 pixels, the most the format can describe.
inline constexpr int32_t ERROR_WEBP_SIDE_TOO_LARGE = 902;
// Our own: a symbolic link below the confined folder, and another user's link in a shared
// folder, which are not followed.
inline constexpr int32_t ERROR_LINK_NOT_FOLLOWED = 903;
inline constexpr int32_t ERROR_SHARED_LINK = 904;
// Our own: the module with the WebP, AVIF, JPEG XL and TIFF writers cannot be opened.
inline constexpr int32_t ERROR_NO_WRITER_MODULE = 905;
inline constexpr int32_t ERROR_SYSTEM_BASE = 1000;

// The handle, or none (IoErr says why). Modes other than MODE_NEWFILE give none with
// ERROR_ACTION_NOT_KNOWN.
BPTR Open(const char* name, int32_t mode);

// See the header comment. DOSTRUE when the file now stands under its name; DOSFALSE when it
// was discarded (IoErr keeps the handle's first error, if it had one) or could not be put in
// place (IoErr says why). A null handle gives DOSFALSE.
int32_t Close(BPTR file);

// Says that everything the file should hold has been written.
void SetFileComplete(BPTR file);

// Writes number blocks of block_length bytes; gives how many whole blocks were written.
int32_t FWrite(BPTR file, const void* block, uint32_t block_length, uint32_t number);

// Whether WriteAt can put bytes over some already written: not into a destination that is
// not a regular file (a pipe, a terminal), which is written straight.
bool CanWriteAt(BPTR file);

// Puts size bytes at offset from the file's start, over bytes already written (the buffer is
// written out first); writing goes on at the end. DOSTRUE or DOSFALSE (IoErr says why:
// ERROR_SEEK_ERROR where CanWriteAt says no, or for bytes past those written).
int32_t WriteAt(BPTR file, uint64_t offset, const void* data, std::size_t size);

// Writes out what the buffer holds. DOSTRUE or DOSFALSE.
int32_t FFlush(BPTR file);

// Sets the buffering type and size (buffer null: the layer allocates one; it must outlive the
// handle otherwise). A handle starts fully buffered with 8192 bytes. 0 on success.
int32_t SetVBuf(BPTR file, void* buffer, int32_t type, int32_t size);

int32_t IoErr();
void SetIoErr(int32_t code);
// Sets the code and returns it: a writer's "return failed(code)".
inline int32_t failed(int32_t code) {
  SetIoErr(code);
  return code;
}

// From now on, every file and folder named below folder (an output folder) is reached from
// it without following a symbolic link, in this process's every thread; a link there fails
// with ERROR_LINK_NOT_FOLLOWED. Null or empty: no folder is confined.
void SetConfinedFolder(const char* folder);

// Makes the folder with its parents, below the confined folder without following links.
// DOSTRUE or DOSFALSE (IoErr says why).
int32_t MakeFolders(const char* path);

// Removes the named file. DOSTRUE or DOSFALSE (IoErr says why).
int32_t DeleteFile(const char* name);

// A short text for a code ("disk is full"); "unknown error" for a code the layer never gives.
const char* dos_error_text(int32_t code);

// The AmigaDOS-style code for a system errno value.
int32_t dos_error_from_errno(int err);

// Puts size bytes as the whole of the file at path, through Open, FWrite and Close: 0, or
// the file layer's code (also left for IoErr); after a failure the destination is as it was.
int32_t write_whole_file(const char* path, const void* data, std::size_t size);

// Owner for code outside the libpng/libjpeg recovery frames: closing without
// SetFileComplete discards the file.
struct DosFileCloser {
  void operator()(DosFile* file) const { Close(file); }
};
using DosFilePtr = std::unique_ptr<DosFile, DosFileCloser>;

// Buffered text output for the writers that print. Failures are sticky: after the first one
// every call gives false, and commit() too. Destroying an uncommitted file discards it.
class TextFile {
 public:
  TextFile() = default;
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  ~TextFile() = default;

  bool open(const char* path, int32_t buffer_size = 1 << 16);
  bool write(std::string_view text);
  // Puts the file in place of the destination; false (IoErr says why) when anything failed.
  bool commit();

 private:
  DosFilePtr file_;
  bool ok_ = false;
};
