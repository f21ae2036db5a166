// The PCX decoder on arbitrary bytes: it must refuse or decode, never read past a buffer.
#include <cstddef>
#include <cstdint>

#include "fuzz/decoder_promise.h"
#include "picture/formats/pcx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  (void)looks_like_pcx({data, size});
  fuzz_decoder(decode_pcx, {data, size});
  return 0;
}
