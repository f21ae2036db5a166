#include "convert/metadata_write.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "convert/module/metadata_module.h"
#include "picture/sandbox/child_decode.h"
#include "picture/decoded_picture.h"

namespace {

constexpr std::string_view kExifId("Exif\0\0", 6);
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
// A segment's payload after its 2-byte length.
constexpr std::size_t kJpegPayload = 65533;
constexpr std::size_t kMaxJpegExif = kJpegPayload - kExifId.size();
constexpr std::size_t kMaxMainXmp = kJpegPayload - kXmpId.size();
constexpr std::string_view kExtendedId("http://ns.adobe.com/xmp/extension/\0", 35);
// An extended part's bytes after its namespace, GUID, full length and offset.
constexpr uint32_t kExtendedPart = kJpegPayload - kExtendedId.size() - 32 - 8;

// The work itself, for one thread at a time, in the metadata module (exiv2 and what it
// maps stay out of every program's start); without the module the new file goes without.
// The child calls it without the lock: it is a fork, and a lock some thread of the program
// held at that moment would never be let go.
Metadata rewrite_blocks(const Metadata& source, MetadataChoice choice) {
  if (choice == MetadataChoice::Strip || source.empty()) return {};
  const MetadataModule* module = metadata_module(nullptr);
  return module != nullptr ? module->rewrite(source, choice) : Metadata{};
}

// The request the child gets and the answer it gives, as plain bytes.
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

bool take_bytes(std::span<const uint8_t>* in, std::size_t n, std::span<const uint8_t>* out) {
  if (in->size() < n) return false;
  *out = in->first(n);
  *in = in->subspan(n);
  return true;
}

bool take32(std::span<const uint8_t>* in, uint32_t* v) {
  std::span<const uint8_t> b;
  if (!take_bytes(in, 4, &b)) return false;
  *v = be32(b.data());
  return true;
}

void put_block(std::vector<uint8_t>* out, std::span<const uint8_t> block) {
  put32(out, static_cast<uint32_t>(block.size()));
  out->insert(out->end(), block.begin(), block.end());
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool take_block(std::span<const uint8_t>* in, std::span<const uint8_t>* block) {
  uint32_t n = 0;
  return take32(in, &n) && take_bytes(in, n, block);
}

int rewrite_in_child(std::span<const uint8_t> data, ChildSink& sink, std::string* reason,
                     std::size_t /*limit_bytes*/) {
  uint32_t choice = 0;
  std::span<const uint8_t> exif, xmp, extended;
  if (!take32(&data, &choice) || !take_block(&data, &exif) || !take_block(&data, &xmp) ||
      !take_block(&data, &extended)) {
    return 0;
  }
  Metadata source;
  source.exif.assign(exif.begin(), exif.end());
  source.xmp.assign(reinterpret_cast<const char*>(xmp.data()), xmp.size());
  source.xmp_extended.assign(reinterpret_cast<const char*>(extended.data()), extended.size());
  if (choice > static_cast<uint32_t>(MetadataChoice::Strip)) return 0;
  const Metadata made = rewrite_blocks(source, static_cast<MetadataChoice>(choice));
  std::vector<uint8_t> answer;
  put_block(&answer, made.exif);
  put_block(&answer, bytes_of(made.xmp));
  // The sandbox hands back a picture; one pixel carries the answer beside it.
  uint8_t* pixel = sink.picture(1, 1, answer, reason);
  if (pixel == nullptr) return 0;
  std::memset(pixel, 0, 3);
  return 1;
}

// The split of an XMP packet for a JPEG, in the child: the packet in, the main packet, the
// extended one and its GUID out.
int split_in_child(std::span<const uint8_t> data, ChildSink& sink, std::string* reason,
                   std::size_t /*limit_bytes*/) {
  const MetadataModule* module = metadata_module(nullptr);
  if (module == nullptr) return 0;
  XmpSplit split;
  const std::string packet(reinterpret_cast<const char*>(data.data()), data.size());
  if (!module->split_for_jpeg(packet, kMaxMainXmp, &split.main, &split.extended, &split.guid) ||
      split.guid.size() != 32) {
    return 0;
  }
  std::vector<uint8_t> answer;
  put_block(&answer, bytes_of(split.main));
  put_block(&answer, bytes_of(split.extended));
  put_block(&answer, bytes_of(split.guid));
  uint8_t* pixel = sink.picture(1, 1, answer, reason);
  if (pixel == nullptr) return 0;
  std::memset(pixel, 0, 3);
  return 1;
}

// In the helper: its children then start with the module opened, not each opening it.
void open_rewrite_module() {
  if (const MetadataModule* module = metadata_module(nullptr)) module->ready();
}

// The child's side and how the program keeps its children: each opens the module in the
// helper, and a rewrite takes less than forking a child for it would.
void set_up_rewrite_children() {
  set_child_helper_preparation(rewrite_in_child, open_rewrite_module);
  set_child_limit(rewrite_in_child, 4);
}

}  // namespace

bool split_xmp_for_jpeg(const std::string& packet, XmpSplit* split) {
  if (packet.empty() || packet.size() > 2 * kMaxXmpBytes) return false;
  DecodedPicture pixel;
  std::string reason;
  const ChildDeadline deadline{std::chrono::milliseconds(2000), std::chrono::milliseconds(0)};
  const ChildOutcome outcome = decode_in_child(split_in_child, bytes_of(packet), &pixel, &reason,
                                               4 * kMaxXmpBytes, deadline);
  if (outcome.end != ChildOutcome::End::Returned || outcome.verdict != 1) return false;
  std::span<const uint8_t> answer(outcome.extra);
  std::span<const uint8_t> main, extended, guid;
  if (!take_block(&answer, &main) || !take_block(&answer, &extended) ||
      !take_block(&answer, &guid) || main.size() > kMaxMainXmp || guid.size() != 32 ||
      extended.empty()) {
    return false;
  }
  try {
    split->main.assign(reinterpret_cast<const char*>(main.data()), main.size());
    split->extended.assign(reinterpret_cast<const char*>(extended.data()), extended.size());
    split->guid.assign(reinterpret_cast<const char*>(guid.data()), guid.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Metadata prepare_metadata_here(const Metadata& source, MetadataChoice choice) {
  // exiv2's XMP toolkit keeps one namespace registry for the process.
  static std::mutex lock;
  const std::lock_guard<std::mutex> held(lock);
  return rewrite_blocks(source, choice);
}

void start_metadata_helper() {
  set_up_rewrite_children();
  start_child_helper(rewrite_in_child);
}

Metadata prepare_metadata(const Metadata& source, MetadataChoice choice) {
  if (choice == MetadataChoice::Strip || source.empty()) return {};
  std::vector<uint8_t> request;
  try {
    request.reserve(16 + source.exif.size() + source.xmp.size() + source.xmp_extended.size());
    put32(&request, static_cast<uint32_t>(choice));
    put_block(&request, source.exif);
    put_block(&request, bytes_of(source.xmp));
    put_block(&request, bytes_of(source.xmp_extended));
  } catch (const std::bad_alloc&) {
    return {};
  }
  set_up_rewrite_children();
  DecodedPicture pixel;
  std::string reason;
  // A photo's blocks take a millisecond; seconds mean a loop.
  const ChildDeadline deadline{std::chrono::milliseconds(2000), std::chrono::milliseconds(0)};
  const ChildOutcome outcome =
      decode_in_child(rewrite_in_child, request, &pixel, &reason, 4 * kMaxXmpBytes, deadline);
  if (outcome.end != ChildOutcome::End::Returned || outcome.verdict != 1) return {};
  std::span<const uint8_t> answer(outcome.extra);
  std::span<const uint8_t> exif, xmp;
  if (!take_block(&answer, &exif) || !take_block(&answer, &xmp)) return {};
  Metadata made;
  try {
    made.exif.assign(exif.begin(), exif.end());
    made.xmp.assign(reinterpret_cast<const char*>(xmp.data()), xmp.size());
  } catch (const std::bad_alloc&) {
    return {};
  }
  return made;
}

bool set_metadata_size(Metadata* metadata, uint32_t width, uint32_t height) {
  std::vector<uint8_t>& t = metadata->exif;
  if (t.empty()) return true;
  const bool little = t.size() >= 8 && t[0] == 'I';
  const auto rd16 = [&](std::size_t at) -> uint32_t {
    return little ? uint32_t{t[at]} | uint32_t{t[at + 1]} << 8 : uint32_t{t[at]} << 8 | t[at + 1];
  };
  const auto rd32 = [&](std::size_t at) -> uint32_t {
    return little ? rd16(at) | rd16(at + 2) << 16 : rd16(at) << 16 | rd16(at + 2);
  };
  // The entries of the IFD at `at`, if they lie within the block.
  const auto entries = [&](uint32_t at, std::size_t* count) {
    if (at < 8 || at > t.size() - 2) return false;
    *count = rd16(at);
    return *count * 12 <= t.size() - at - 2;
  };
  // The entry of `tag` holding one LONG (or IFD offset), or 0.
  const auto find = [&](uint32_t ifd, std::size_t count, uint32_t tag) -> std::size_t {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t e = ifd + 2 + i * 12;
      const uint32_t type = rd16(e + 2);
      if (rd16(e) == tag && (type == 4 || type == 13) && rd32(e + 4) == 1) return e;
    }
    return 0;
  };
  std::size_t count = 0, exif_count = 0;
  bool sized = false;
  if (t.size() >= 8 && entries(rd32(4), &count)) {
    const std::size_t pointer = find(rd32(4), count, 0x8769);
    const uint32_t exif_ifd = pointer != 0 ? rd32(pointer + 8) : 0;
    if (pointer != 0 && entries(exif_ifd, &exif_count)) {
      const std::size_t x = find(exif_ifd, exif_count, 0xA002);
      const std::size_t y = find(exif_ifd, exif_count, 0xA003);
      sized = x != 0 && y != 0;
      if (sized) {
        for (const auto& [entry, value] : {std::pair{x, width}, std::pair{y, height}}) {
          for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t shift = little ? 8 * i : 24 - 8 * i;
            t[entry + 8 + i] = static_cast<uint8_t>(value >> shift);
          }
        }
      }
    }
  }
  // A block whose size cannot be made true goes rather than tell the old one.
  if (!sized) t.clear();
  return sized;
}

Metadata metadata_for_new_file(const Metadata& source, MetadataChoice choice, uint32_t width,
                               uint32_t height) {
  Metadata made = prepare_metadata(source, choice);
  set_metadata_size(&made, width, height);
  return made;
}

PendingMetadata::PendingMetadata(const Metadata& source, MetadataChoice choice) {
  if (choice == MetadataChoice::Strip || source.empty()) {
    taken_ = true;
    return;
  }
  try {
    work_ = std::async(std::launch::async, prepare_metadata, std::cref(source), choice);
  } catch (const std::exception&) {
    // No thread to be had: the work is done when asked for, as before.
  }
  if (!work_.valid()) {
    work_ = std::async(std::launch::deferred, prepare_metadata, std::cref(source), choice);
  }
}

PendingMetadata::~PendingMetadata() {
  if (work_.valid()) work_.wait();
}

void PendingMetadata::set_size(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
}

bool PendingMetadata::ready() const {
  return taken_ || !work_.valid() ||
         work_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

const Metadata& PendingMetadata::get() {
  if (!taken_) {
    taken_ = true;
    try {
      if (work_.valid()) made_ = work_.get();
      if (!made_.empty()) set_metadata_size(&made_, width_, height_);
    } catch (const std::exception&) {
      made_ = {};  // the file goes without
    }
  }
  return made_;
}

std::vector<std::vector<uint8_t>> jpeg_metadata_segments(const Metadata& metadata) {
  std::vector<std::vector<uint8_t>> segments;
  if (!metadata.exif.empty() && metadata.exif.size() <= kMaxJpegExif) {
    std::vector<uint8_t>& s = segments.emplace_back(kExifId.begin(), kExifId.end());
    s.insert(s.end(), metadata.exif.begin(), metadata.exif.end());
  }
  if (metadata.xmp.empty()) return segments;
  const auto add_xmp = [&](const std::string& packet) {
    std::vector<uint8_t>& s = segments.emplace_back(kXmpId.begin(), kXmpId.end());
    s.insert(s.end(), packet.begin(), packet.end());
  };
  if (metadata.xmp.size() <= kMaxMainXmp) {
    add_xmp(metadata.xmp);
    return segments;
  }
  // Too large for one segment: the main packet, then the extended one in parts, each saying
  // whose it is, how long the whole is and where it goes. A packet that cannot be split goes.
  XmpSplit split;
  if (!split_xmp_for_jpeg(metadata.xmp, &split) || split.extended.size() > UINT32_MAX)
    return segments;
  add_xmp(split.main);
  const auto full = static_cast<uint32_t>(split.extended.size());
  for (uint32_t offset = 0; offset < full;) {
    const uint32_t part = std::min<uint32_t>(full - offset, kExtendedPart);
    std::vector<uint8_t>& s = segments.emplace_back(kExtendedId.begin(), kExtendedId.end());
    s.insert(s.end(), split.guid.begin(), split.guid.end());
    put32(&s, full);
    put32(&s, offset);
    s.insert(s.end(), split.extended.begin() + offset, split.extended.begin() + offset + part);
    offset += part;
  }
  return segments;
}

std::vector<PngChunk> png_metadata_chunks(const Metadata& metadata) {
  std::vector<PngChunk> chunks;
  if (!metadata.exif.empty()) chunks.push_back({"eXIf", metadata.exif});
  if (!metadata.xmp.empty()) {
    static constexpr std::string_view kHeader("XML:com.adobe.xmp\0\0\0\0\0", 22);
    PngChunk& c = chunks.emplace_back(PngChunk{"iTXt", {kHeader.begin(), kHeader.end()}});
    c.data.insert(c.data.end(), metadata.xmp.begin(), metadata.xmp.end());
  }
  return chunks;
}
