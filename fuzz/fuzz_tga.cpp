// The TGA decoder on arbitrary bytes: it must refuse or decode, never read past a buffer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "picture/tga_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  DecodedPicture picture;
  std::string reason;
  (void)looks_like_tga({data, size});
  // A small limit keeps each run quick; the size checks are the same at any limit.
  if (decode_tga({data, size}, &picture, &reason, std::size_t{64} << 20)) {
    if (!picture.bitmap || picture.bitmap->width != picture.width ||
        picture.bitmap->height != picture.height || picture.bitmap->depth != 24)
      __builtin_trap();
  } else if (reason.empty() || picture.bitmap) {
    __builtin_trap();
  }
  return 0;
}
