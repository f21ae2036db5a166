/*
 * Opens the writers' module on the first request, answers later calls from that stored result, be
 * it a table or a failure, and holds references to the program functions the module calls.
 */
#include "convert/module/writer_module.h"

#include <mutex>

#include "base/program_folder.h"
#include "base/stop_request.h"
#include "base/threads.h"
#include "convert/bitmap_rows.h"
#include "convert/dos_file.h"

namespace {

constexpr char kModuleName[] = "picarello-writers.so";

// The services the module calls back into the program (writer_module.dynlist exports them),
// named here so that every program with this layer links them, even one that calls none of
// them itself.
struct CalledBack {
  // A service the module starts to call needs an entry here as well as in writer_module.dynlist.
  decltype(&Open) open_ = &Open;
  decltype(&Close) close_ = &Close;
  decltype(&FWrite) fwrite_ = &FWrite;
  decltype(&FFlush) fflush_ = &FFlush;
  decltype(&SetVBuf) setvbuf_ = &SetVBuf;
  decltype(&SetFileComplete) set_file_complete_ = &SetFileComplete;
  decltype(&IoErr) ioerr_ = &IoErr;
  decltype(&SetIoErr) set_ioerr_ = &SetIoErr;
  decltype(&write_whole_file) write_whole_file_ = &write_whole_file;
  decltype(&read_rgb_image) read_rgb_image_ = &read_rgb_image;
  decltype(&GetBitMapAttr) get_bitmap_attr_ = &GetBitMapAttr;
  decltype(&FreeVec) free_vec_ = &FreeVec;
  decltype(&AllocVec) alloc_vec_ = &AllocVec;
  decltype(&stop_requested) stop_requested_ = &stop_requested;
  decltype(&picture_thread_budget) picture_thread_budget_ = &picture_thread_budget;
};
// Nothing reads this object, so without the attribute the compiler could drop it, and with it the
// references that make the linker bring those functions in.
[[gnu::used]] const CalledBack called_back;

struct Loaded {
  const WriterModule* module = nullptr;
  std::string reason;
};

Loaded open_module() {
  Loaded loaded;
  loaded.module = open_module_table<WriterModule>(kModuleName, "writer", "picarello_writer_module",
                                                  kWriterModuleAbi, &loaded.reason);
  return loaded;
}

}  // namespace

const WriterModule* writer_module(std::string* reason) {
  static std::once_flag once;
  static Loaded loaded;
  // Threads that arrive during the first open wait here; afterwards loaded is read without a lock,
  // since nothing writes it again.
  std::call_once(once, [] { loaded = open_module(); });
  if (loaded.module == nullptr && reason != nullptr) *reason = loaded.reason;
  return loaded.module;
}
