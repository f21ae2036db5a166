// The whole decoding layer on arbitrary bytes: every decoder chosen by content (libpng,
// libjpeg, libheif, libjxl, LibRaw, Qt's plugins, ours) must refuse or decode, and say why
// when it refuses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "picture/datatypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  DecodedPicture picture;
  std::string reason;
  if (decode_picture_data({data, size}, &picture, &reason, std::size_t{64} << 20)) {
    if (!picture.bitmap || picture.bitmap->width != picture.width ||
        picture.bitmap->height != picture.height || picture.bitmap->depth != 24)
      __builtin_trap();
  } else if (reason.empty() || picture.bitmap) {
    __builtin_trap();
  }
  return 0;
}
