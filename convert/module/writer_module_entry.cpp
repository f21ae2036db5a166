// The writer module's side: its table of the four writers.
#include "convert/module/writer_module.h"

namespace {

const WriterModule kTable = {
    kWriterModuleAbi, sizeof(WriterModule), &save_bitmap_as_webp, &save_bitmap_as_avif,
    &save_bitmap_as_jxl, &save_bitmap_as_tiff,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const WriterModule* picarello_writer_module(
    uint32_t abi) {
  return abi == kWriterModuleAbi ? &kTable : nullptr;
}
