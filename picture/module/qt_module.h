// The readers that need big libraries, behind a module of their own (picarello-qt-reader.so),
// opened on first use: Qt's image readers, and the HEIF (libheif,
// whose colour descriptions Qt turns into profiles), JPEG XL (libjxl) and camera raw
// (LibRaw) readers. A program that reads only the other formats maps none of them. The
// module is looked for beside the program, then in ../lib/picarello/ (and the install's
// library folder, ../lib/<multiarch>/picarello/) of the program's folder. Its undefined
// symbols are the few picture services qt_module.dynlist exports from the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "picture/decoded_picture.h"
#include "picture/formats/raw_reader.h"

// Bumped whenever QtModule changes, so that a module of another build is refused rather
// than called through the wrong table.
inline constexpr uint32_t kQtModuleAbi = 4;

struct QtModule {
  uint32_t abi;
  std::size_t size;  // sizeof(QtModule) where the module was built
  // As read_with_qt (qt_reader.h).
  bool (*read)(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
               std::size_t limit_bytes);
  // As qt_claims_picture (qt_reader.h).
  bool (*claims)(std::span<const uint8_t> head);
  // Makes Qt's image plugins on the calling thread; the loader calls it once, at opening.
  void (*make_plugins)();
  // As read_heif, read_jxl and read_camera_raw (heif_reader.h, jxl_reader.h, raw_reader.h).
  bool (*read_heif)(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                    std::size_t limit_bytes);
  bool (*read_jxl)(std::span<const uint8_t> data, DecodedPicture* out, std::string* reason,
                   std::size_t limit_bytes);
  RawResult (*read_camera_raw)(std::span<const uint8_t> data, DecodedPicture* out,
                               std::string* reason, std::size_t limit_bytes);
  // As read_unclaimed_raw (raw_reader.h).
  RawResult (*read_unclaimed_raw)(std::span<const uint8_t> data, DecodedPicture* out,
                                  std::string* reason, std::size_t limit_bytes);
  // As start_child_helper (child_decode.h) for the module's decoders.
  void (*start_child_helpers)();
};

// The module's one exported symbol: its table, or null when built for another abi.
extern "C" const QtModule* picarello_qt_module(uint32_t abi);

// The module, opened once (thread-safe); null when it cannot be, with the reason in *reason
// (if given) as a loading failure says it: "cannot read this format: ...". Qt's image
// plugins belong to the thread that makes them and are freed at exit, which breaks when
// that thread has ended: so the module is opened, and its plugins made, on the main thread
// when that one asks first, else on a thread of the loader's own that lasts until exit.
const QtModule* qt_module(std::string* reason);
