// The JPEG XL path on arbitrary bytes: libjxl's decode as the child runs it, here in the
// fuzzer's own process so that its sanitizers and coverage see it, with the hand-over of the
// picture; then the whole child path, which must refuse or decode the same way.
#include <cstddef>
#include <cstdint>

#include "fuzz/decoder_promise.h"
#include "picture/sandbox/child_decode.h"
#include "picture/formats/jxl_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  DecodedPicture here;
  std::string reason;
  const ChildOutcome outcome = decode_in_this_process(decode_jxl, bytes, &here, &reason, kFuzzDecodeLimit);
  const bool decoded = outcome.end == ChildOutcome::End::Returned && outcome.verdict == 1 && here.bitmap;
  if (outcome.end == ChildOutcome::End::Returned && outcome.verdict == 1 && !here.bitmap) __builtin_trap();
  if (!decoded && reason.empty()) __builtin_trap();

  DecodedPicture child;
  std::string child_reason;
  const bool child_decoded = read_jxl(bytes, &child, &child_reason, kFuzzDecodeLimit);
  check_decoded(child_decoded, child, child_reason);
  if (child_decoded != decoded || (decoded && (child.width != here.width || child.height != here.height)))
    __builtin_trap();
  return 0;
}
