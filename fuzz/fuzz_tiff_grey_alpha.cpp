// The grey-with-alpha TIFF path on arbitrary bytes: it must refuse or decode, never read past
// a buffer, never print.
#include <cstddef>
#include <cstdint>
#include <string>

#include "picture/tiff_grey_alpha.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  DecodedPicture picture;
  std::string reason;
  const GreyAlphaTiff result = read_grey_alpha_tiff({data, size}, &picture, &reason, std::size_t{64} << 20);
  if (result == GreyAlphaTiff::NotOne) {
    if (picture.bitmap) __builtin_trap();
  } else if (result == GreyAlphaTiff::Decoded) {
    if (!picture.bitmap || picture.bitmap->width != picture.width ||
        picture.bitmap->height != picture.height || picture.bitmap->depth != 24)
      __builtin_trap();
  } else if (reason.empty() || picture.bitmap) {
    __builtin_trap();
  }
  return 0;
}
