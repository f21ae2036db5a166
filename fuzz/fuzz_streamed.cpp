// Decoding with the rows taken while they come, as the batch's overlapped job takes them:
// a reader on another thread copies every row as soon as it is published. On any input the
// decoder must keep its promises: rows do not change once published, a picture that loads
// had every row published, and a failure lets the reader go before the bitmap is freed
// (AddressSanitizer sees a read after that).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz/decoder_promise.h"
#include "picture/datatypes.h"
#include "picture/row_progress.h"

namespace {

class Reader final : public RowStream {
 public:
  bool begin(const BitMap* bitmap, uint32_t width, uint32_t height) override {
    if (begun) __builtin_trap();  // offered twice
    begun = true;
    offered = bitmap;
    rows_read = 0;
    thread_ = std::thread([this, bitmap, width, height] {
      const std::size_t row_bytes = std::size_t{width} * 3;
      for (uint32_t y = 0; y < height && rows().wait(y + 1); ++y) {
        copy.insert(copy.end(), bitmap->row(y), bitmap->row(y) + row_bytes);
        ++rows_read;
      }
    });
    return true;
  }
  void end() override {
    rows().close(false);
    if (thread_.joinable()) thread_.join();
  }
  void finish(bool ok) {
    rows().close(ok);
    if (thread_.joinable()) thread_.join();
  }

  bool begun = false;
  const BitMap* offered = nullptr;
  uint32_t rows_read = 0;
  std::vector<uint8_t> copy;

 private:
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader reader;
  DecodedPicture picture;
  picture.stream = &reader;
  std::string reason;
  const bool decoded = decode_picture_data({data, size}, &picture, &reason, kFuzzDecodeLimit);
  reader.finish(decoded);
  check_decoded(decoded, picture, reason);
  if (decoded && reader.begun) {
    const BitMap& bm = *picture.bitmap;
    if (reader.offered != &bm || reader.rows_read != bm.height) __builtin_trap();
    const std::size_t row_bytes = std::size_t{bm.width} * 3;
    for (uint32_t y = 0; y < bm.height; ++y) {
      if (std::memcmp(reader.copy.data() + y * row_bytes, bm.row(y), row_bytes) != 0) __builtin_trap();
    }
  }
  return 0;
}
