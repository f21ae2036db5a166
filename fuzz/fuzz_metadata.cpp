// The metadata path on arbitrary bytes: as a whole file (the container walks), as a JPEG APP1
// payload, as an EXIF block and an XMP packet through the rewrite for a new file and the
// JPEG split of its packet, and as the child's answer given its size. Each must give a
// record, maybe empty, and the container bytes made from it must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "convert/metadata_write.h"
#include "convert/module/metadata_module.h"
#include "picture/metadata.h"

namespace {

void check_segments(const Metadata& made) {
  for (const auto& segment : jpeg_metadata_segments(made)) {
    if (segment.size() > 65533) __builtin_trap();
  }
  png_metadata_chunks(made);
}

// The JPEG split of a packet, with a limit the packet passes so that small inputs reach all
// of it: a main packet over the limit or a GUID that is not one is a fault.
void check_split(const std::string& packet) {
  if (packet.size() < 2) return;
  const MetadataModule* module = metadata_module(nullptr);
  std::string main, extended, guid;
  const std::size_t limit = packet.size() / 2;
  if (module != nullptr && module->split_for_jpeg(packet, limit, &main, &extended, &guid) &&
      (main.size() > limit || guid.size() != 32 || extended.empty())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (size == 0) return 0;
  // The first byte picks the choice and how the rest is offered: as it stands, or behind the
  // start of a container whose walk it then reaches without having to find the signature.
  const auto choice = static_cast<MetadataChoice>(data[0] % 3);
  const std::span<const uint8_t> rest = bytes.subspan(1);
  std::vector<uint8_t> file;
  const auto behind = [&](std::string_view start) {
    file.assign(start.begin(), start.end());
    file.insert(file.end(), rest.begin(), rest.end());
  };
  switch (data[0] / 3 % 8) {
    case 1: {
      const auto size = static_cast<uint32_t>(rest.size() + 4);
      std::string riff = "RIFF....WEBP";
      for (int i = 0; i < 4; ++i) riff[4 + i] = static_cast<char>(size >> (8 * i));
      behind(riff);
      break;
    }
    case 2: behind({"\0\0\0\x10" "ftypheic\0\0\0\0", 16}); break;
    case 3: behind({"\0\0\0\x0cJXL \r\n\x87\n", 12}); break;
    case 4: behind({"8BPS\0\1\0\0\0\0\0\0\0\3\0\0\0\1\0\0\0\1\0\x08\0\3", 26}); break;
    case 5: behind({"II*\0", 4}); break;
    case 6: behind({"MM\0*", 4}); break;
    default: file.assign(rest.begin(), rest.end()); break;
  }

  Metadata found = read_metadata(file);
  JpegMetadataCollector collector;
  collector.add_app1(rest);
  Metadata app1 = collector.finish();

  Metadata raw;
  set_exif_block(&raw, rest, ExifFraming::MaybeExifId);
  set_xmp_packet(&raw, rest);

  for (const Metadata* source : {&found, &app1, &raw}) {
    if (source->empty()) continue;
    Metadata made = prepare_metadata_here(*source, choice);
    set_metadata_size(&made, 1500, 1000);
    check_segments(made);
    check_split(made.xmp);
  }
  // What comes back from the child is untrusted too.
  Metadata answer;
  answer.exif.assign(rest.begin(), rest.end());
  set_metadata_size(&answer, 1500, 1000);
  return 0;
}
