// The TIFF reader on arbitrary bytes, on this thread (not in its child): it must refuse or
// decode, never read past a buffer, never print.
#include <cstddef>
#include <cstdint>

#include "fuzz/decoder_promise.h"
#include "picture/formats/tiff_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  DecodedPicture picture;
  std::string reason;
  const bool ok = decode_tiff_here({data, size}, &picture, &reason, kFuzzDecodeLimit);
  check_decoded(ok, picture, reason);
  return 0;
}
