#include "picture/picture.h"

#include <utility>

#include "picture/datatypes.h"

Picture pic;
Screen* screen = nullptr;

namespace {
std::string last_reason;
}

void load(const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  screen = LockPubScreen(nullptr);
  if (screen == nullptr) {
    last_reason = "no screen";
    return;
  }

  DecodedPicture decoded;
  if (!decode_picture(name, &decoded, &last_reason)) return;
  BitMapPtr source;
  if (decoded.bitmap->format == PixelFormat::R8G8B8 && decoded.bitmap->width == decoded.width &&
      decoded.bitmap->height == decoded.height) {
    // Already the 24-bit copy the record keeps; a second one would only double the memory.
    source = std::move(decoded.bitmap);
  } else {
    source = AllocBitMap(decoded.width, decoded.height, 24, BMF_RGB24_DISPLAYABLE, nullptr);
    if (!source) {
      last_reason = "out of memory";
      return;
    }
    BltBitMap(decoded.bitmap.get(), 0, 0, source.get(), 0, 0, static_cast<int32_t>(decoded.width),
              static_cast<int32_t>(decoded.height));
  }
  pic.bitmap = std::move(source);
  pic.width = decoded.width;
  pic.height = decoded.height;
  pic.cregs = std::move(decoded.cregs);
  last_reason.clear();
}

const std::string& load_reason() { return last_reason; }
