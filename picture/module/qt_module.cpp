#include "picture/module/qt_module.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/program_folder.h"
#include "base/stop_request.h"
#include "base/threads.h"
#include "picture/colour.h"
#include "picture/formats/heif_reader.h"
#include "picture/formats/jxl_reader.h"
#include "picture/formats/qt_reader.h"
#include "picture/formats/raw_reader.h"
#include "picture/sandbox/child_decode.h"

namespace {

constexpr char kModuleMissing[] = "cannot read this format: the Qt image module is missing";

// The services the module calls back into the program (qt_module.dynlist exports them),
// named here so that every program with this layer links them, even one that calls none of
// them itself.
struct CalledBack {
  decltype(&alloc_picture) alloc_picture_ = &alloc_picture;
  decltype(&check_picture_size) check_picture_size_ = &check_picture_size;
  decltype(&AllocBitMap) alloc_bitmap_ = &AllocBitMap;
  decltype(&FreeBitMap) free_bitmap_ = &FreeBitMap;
  decltype(&stop_requested) stop_requested_ = &stop_requested;
  decltype(&picture_thread_budget) picture_thread_budget_ = &picture_thread_budget;
  decltype(&convert_icc_to_srgb) convert_icc_to_srgb_ = &convert_icc_to_srgb;
  decltype(&apply_exif_orientation) apply_exif_orientation_ = &apply_exif_orientation;
  decltype(&exif_orientation) exif_orientation_ = &exif_orientation;
  decltype(&is_tiff) is_tiff_ = &is_tiff;
  decltype(&might_be_camera_raw) might_be_camera_raw_ = &might_be_camera_raw;
  decltype(&decode_in_child) decode_in_child_ = &decode_in_child;
  decltype(&child_made_picture) child_made_picture_ = &child_made_picture;
  decltype(&start_child_helper) start_child_helper_ = &start_child_helper;
  decltype(&ChildSink::identified) identified_ = &ChildSink::identified;
  decltype(&ChildSink::picture) picture_ = &ChildSink::picture;
  // For the TIFF module (tiff_module.h).
  decltype(&profile_fits) profile_fits_ = &profile_fits;
  decltype(&convert_to_srgb) convert_to_srgb_ = &convert_to_srgb;
  decltype(&ColourConversion::run) conversion_run_ = &ColourConversion::run;  // and its constructor
};
[[gnu::used]] const CalledBack called_back;

struct Loaded {
  const QtModule* module = nullptr;
  std::string reason;
};

#ifdef PICARELLO_QT_LINKED

// The Qt readers are linked into this program (the fuzz targets): nothing to open.
Loaded find_module() {
  Loaded loaded;
  loaded.module = picarello_qt_module(kQtModuleAbi);
  if (loaded.module == nullptr) loaded.reason = kModuleMissing;
  return loaded;
}

#else

constexpr char kModuleName[] = "picarello-qt-reader.so";

Loaded find_module() {
  Loaded loaded;
  std::string why;
  loaded.module = open_module_table<QtModule>(kModuleName, "Qt image", "picarello_qt_module",
                                              kQtModuleAbi, &why);
  if (loaded.module == nullptr) loaded.reason = "cannot read this format: " + why;
  return loaded;
}

#endif

Loaded open_here() {
  Loaded loaded = find_module();
  if (loaded.module != nullptr) loaded.module->make_plugins();
  return loaded;
}

// Opens the module on a thread that lasts until exit (see qt_module). It takes no signal,
// so that stop signals still reach the threads that wait in a read.
Loaded open_on_a_lasting_thread() {
  std::mutex mutex;
  std::condition_variable opened;
  bool done = false;
  Loaded loaded;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);  // the new thread starts with this mask
  try {
    std::thread([&] {
      Loaded here = open_here();
      {
        // Notified under the lock: once it is released the caller may return, and this
        // thread touches nothing of its frame again.
        const std::lock_guard<std::mutex> lock(mutex);
        loaded = std::move(here);
        done = true;
        opened.notify_one();
      }
      for (;;) ::pause();
    }).detach();
  } catch (const std::exception&) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return open_here();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::unique_lock<std::mutex> lock(mutex);
  opened.wait(lock, [&] { return done; });
  return loaded;
}

Loaded open_module() {
  return ::gettid() == ::getpid() ? open_here() : open_on_a_lasting_thread();
}

const Loaded& loaded_module() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = open_module(); });
  return loaded;
}

}  // namespace

const QtModule* qt_module(std::string* reason) {
  const Loaded& loaded = loaded_module();
  if (loaded.module == nullptr && reason != nullptr) *reason = loaded.reason;
  return loaded.module;
}

bool read_with_qt(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                  std::size_t limit_bytes) {
  const QtModule* qt = qt_module(reason);
  return qt != nullptr && qt->read(data, out, reason, limit_bytes);
}

bool qt_claims_picture(std::span<const uint8_t> head) {
  const QtModule* qt = qt_module(nullptr);
  return qt != nullptr && qt->claims(head);
}

#ifndef PICARELLO_QT_LINKED
// Linked into the program, the readers are called as they are.

bool read_heif(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes) {
  const QtModule* module = qt_module(reason);
  return module != nullptr && module->read_heif(data, out, reason, limit_bytes);
}

bool read_jxl(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
              std::size_t limit_bytes) {
  const QtModule* module = qt_module(reason);
  return module != nullptr && module->read_jxl(data, out, reason, limit_bytes);
}

// Every file of no format of our own reaches this before Qt's readers, so the module is
// opened only for what may be a camera raw file; without it the file is left to Qt's
// readers, which then give the module's reason.
RawResult read_camera_raw(std::span<const uint8_t> data, DecodedPicture* out,
                          std::string* reason, std::size_t limit_bytes) {
  if (!might_be_camera_raw(data)) return RawResult::NotRaw;
  const QtModule* module = qt_module(nullptr);
  return module != nullptr ? module->read_camera_raw(data, out, reason, limit_bytes)
                           : RawResult::NotRaw;
}

RawResult read_unclaimed_raw(std::span<const uint8_t> data, DecodedPicture* out,
                             std::string* reason, std::size_t limit_bytes) {
  const QtModule* module = qt_module(nullptr);
  return module != nullptr ? module->read_unclaimed_raw(data, out, reason, limit_bytes)
                           : RawResult::NotRaw;
}

#endif

