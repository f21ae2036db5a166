// The grey-with-alpha TIFF path on arbitrary bytes: it must refuse or decode, never read past
// a buffer, never print.
#include <cstddef>
#include <cstdint>

#include "fuzz/decoder_promise.h"
#include "picture/formats/tiff_grey_alpha.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  DecodedPicture picture;
  std::string reason;
  const GreyAlphaTiff result =
      read_grey_alpha_tiff({data, size}, &picture, &reason, kFuzzDecodeLimit);
  if (result == GreyAlphaTiff::NotOne) {
    if (picture.bitmap) __builtin_trap();
  } else {
    check_decoded(result == GreyAlphaTiff::Decoded, picture, reason);
  }
  return 0;
}
