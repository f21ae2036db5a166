// The rewriting of PNM and BMP headers and the GIF code scan on arbitrary bytes: never read
// past a buffer; a rewritten file keeps its signature and grows by at most the BMP header's
// difference, or, a plain PBM's pixels spaced out, to twice its size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "picture/formats/qt_quirks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string reason;
  if (!gif_codes_in_table({data, size}, &reason) && reason.rfind("damaged data: ", 0) != 0) __builtin_trap();
  std::vector<uint8_t> rewritten;
  if (rewrite_for_qt({data, size}, &rewritten) &&
      (rewritten.size() < 2 || rewritten.size() > 2 * size + 56 || rewritten[0] != data[0] || rewritten[1] != data[1]))
    __builtin_trap();
  return 0;
}
