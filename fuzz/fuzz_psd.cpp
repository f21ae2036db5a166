// The PSD decoder on arbitrary bytes: it must refuse or decode, never read past a buffer.
#include <cstddef>
#include <cstdint>

#include "fuzz/decoder_promise.h"
#include "picture/formats/psd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  (void)looks_like_psd({data, size});
  fuzz_decoder(decode_psd, {data, size});
  return 0;
}
