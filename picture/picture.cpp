#include "picture/picture.h"

#include <utility>

#include "picture/datatypes.h"

Picture pic;
Screen* screen = nullptr;

namespace {

std::string last_reason;

// The decoded picture as the record keeps it: 24-bit, exactly its own size.
bool take_decoded(DecodedPicture decoded, Picture& picture, std::string* reason) {
  BitMapPtr source;
  if (decoded.bitmap->format == PixelFormat::R8G8B8 && decoded.bitmap->width == decoded.width &&
      decoded.bitmap->height == decoded.height) {
    // Already the 24-bit copy the record keeps; a second one would only double the memory.
    source = std::move(decoded.bitmap);
  } else {
    // The decoder's bitmap goes once copied: whoever took its rows must let go first.
    if (decoded.stream != nullptr) decoded.stream->end();
    source = AllocBitMap(decoded.width, decoded.height, 24, BMF_RGB24_DISPLAYABLE, nullptr);
    if (!source) {
      *reason = "out of memory";
      return false;
    }
    BltBitMap(decoded.bitmap.get(), 0, 0, source.get(), 0, 0, static_cast<int32_t>(decoded.width),
              static_cast<int32_t>(decoded.height));
  }
  picture.bitmap = std::move(source);
  picture.scaled.reset();
  picture.width = decoded.width;
  picture.height = decoded.height;
  picture.cregs = std::move(decoded.cregs);
  picture.metadata = std::move(decoded.metadata);
  reason->clear();
  return true;
}

}  // namespace

bool load_picture(const char* name, Picture& picture, std::string* reason, RowStream* stream) {
  DecodedPicture decoded;
  decoded.stream = stream;
  if (name == nullptr || name[0] == '\0') {
    *reason = "no file name";
    return false;
  }
  if (!decode_picture(name, &decoded, reason)) return false;
  return take_decoded(std::move(decoded), picture, reason);
}

bool load_picture_data(std::span<const uint8_t> data, Picture& picture, std::string* reason,
                       RowStream* stream) {
  DecodedPicture decoded;
  decoded.stream = stream;
  if (!decode_picture_data(data, &decoded, reason)) return false;
  return take_decoded(std::move(decoded), picture, reason);
}

void load(const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  screen = LockPubScreen(nullptr);
  if (screen == nullptr) {
    last_reason = "no screen";
    return;
  }
  // The window frees pic.scaled itself after a successful load; keep it as it was.
  BitMapPtr scaled = std::move(pic.scaled);
  load_picture(name, pic, &last_reason);
  pic.scaled = std::move(scaled);
}

const std::string& load_reason() { return last_reason; }
