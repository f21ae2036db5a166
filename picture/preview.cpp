#include "picture/preview.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "picture/datatypes.h"
#include "picture/picture.h"

namespace {

std::string& directory_setting() {
  static std::string directory;
  return directory;
}

}  // namespace

void set_program_directory(const char* directory) {
  directory_setting() = directory != nullptr ? directory : "";
}

const char* program_directory() {
  if (directory_setting().empty()) {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    directory_setting() = error ? std::string(".") : exe.parent_path().string();
  }
  return directory_setting().c_str();
}

std::string program_file(const char* relative) {
  return (std::filesystem::path(program_directory()) / relative).string();
}

void loadlogo() {
  screen = LockPubScreen(nullptr);
  if (screen == nullptr) return;
  UnlockPubScreen(nullptr, screen);

  DecodedPicture decoded;
  std::string reason;
  if (!decode_picture(program_file("gfx/preview").c_str(), &decoded, &reason)) return;
  BitMapPtr copy = AllocBitMap(decoded.width, decoded.height, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  if (!copy) return;
  BltBitMap(decoded.bitmap.get(), 0, 0, copy.get(), 0, 0, static_cast<int32_t>(decoded.width),
            static_cast<int32_t>(decoded.height), 0xC0, 0xFF, nullptr);
  pic.preview = std::move(copy);
}

BitMapPtr create_preview(const BitMap* source, int32_t source_width, int32_t* box_width,
                         int32_t* box_height) {
  if (source == nullptr || box_width == nullptr || box_height == nullptr) return nullptr;
  if (source_width <= 0 || *box_width <= 0 || *box_height <= 0) return nullptr;
  const auto height = static_cast<int32_t>(GetBitMapAttr(source, BMA_HEIGHT));
  const auto depth = static_cast<int32_t>(GetBitMapAttr(source, BMA_DEPTH));
  if (height <= 0 || depth <= 0) return nullptr;

  const double rx = static_cast<double>(source_width) / *box_width;
  const double ry = static_cast<double>(height) / *box_height;
  // A side of 0 (a 1 x 1000 source in a 160 x 120 box) would make no bitmap at all.
  if (rx < ry) {
    *box_width = std::max(1, static_cast<int32_t>(source_width / ry));
  } else if (rx > ry) {
    *box_height = std::max(1, static_cast<int32_t>(height / rx));
  }

  // Full 32-bit sizes, as the scale driver passes them.
  return system_scale(source, static_cast<uint32_t>(source_width), static_cast<uint32_t>(height),
                      static_cast<uint32_t>(*box_width), static_cast<uint32_t>(*box_height));
}
