// The whole decoding layer on arbitrary bytes: every decoder chosen by content (libpng,
// libjpeg, libheif, libjxl, LibRaw, Qt's plugins, ours) must refuse or decode, and say why
// when it refuses.
#include <cstddef>
#include <cstdint>

#include "fuzz/decoder_promise.h"
#include "picture/datatypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_decoder(decode_picture_data, {data, size});
  return 0;
}
