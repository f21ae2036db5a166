// The ILBM decoder on arbitrary bytes: it must refuse or decode, never read past a buffer.
#include <cstddef>
#include <cstdint>

#include "fuzz/decoder_promise.h"
#include "picture/formats/ilbm_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_decoder(read_ilbm, {data, size});
  return 0;
}
