// The TGA decoder on arbitrary bytes: it must refuse or decode, never read past a buffer.
#include <cstddef>
#include <cstdint>

#include "fuzz/decoder_promise.h"
#include "picture/formats/tga_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  (void)looks_like_tga({data, size});
  fuzz_decoder(decode_tga, {data, size});
  return 0;
}
