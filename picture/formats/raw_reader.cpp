#include "picture/formats/raw_reader.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "picture/metadata.h"
#include "picture/sandbox/child_decode.h"

namespace {

// What LibRaw reports about damaged data or failed allocations, kept instead of printed.
struct Messages {
  bool data_error = false;
  bool memory_error = false;
};

void on_data_error(void* data, const char*, const int) {
  static_cast<Messages*>(data)->data_error = true;
}
void on_memory_error(void* data, const char*, const char*) {
  static_cast<Messages*>(data)->memory_error = true;
}

std::string reason_for(int code, const Messages& messages) {
  if (code == LIBRAW_UNSUFFICIENT_MEMORY || messages.memory_error) return "out of memory";
  switch (code) {
    case LIBRAW_TOO_BIG:
    case LIBRAW_MEMPOOL_OVERFLOW:
      return "too large: the camera raw file asks for more memory than allowed";
    case LIBRAW_FILE_UNSUPPORTED:
    case LIBRAW_NOT_IMPLEMENTED:
      return "unknown format: a camera raw file of a kind that cannot be read";
    case LIBRAW_IO_ERROR:
      return "damaged data: the camera raw file ends early";
    default:
      return "damaged data: the camera raw data is broken";
  }
}

// The file as LibRaw reads it, with a bound on how much reading it may do: some broken
// files send LibRaw's parsers round a loop that reads for ever. A real file is read a few
// times over at most. Past the bound the parse is given up (identification runs on this
// thread, where LibRaw turns the exception into an error code); while it decodes, perhaps
// on threads of its own, the file just ends.
class BoundedStream final : public LibRaw_buffer_datastream {
 public:
  BoundedStream(void* data, std::size_t size)
      : LibRaw_buffer_datastream(data, size), left_(std::min<uint64_t>(
                                                   uint64_t{size} * 32 + (uint64_t{64} << 20),
                                                   INT64_MAX)) {}

  // Whether running out gives up the parse (true) or ends the file (false).
  void set_may_throw(bool may) { may_throw_ = may; }
  bool ran_out() const { return left_.load(std::memory_order_relaxed) < 0; }

  int read(void* ptr, size_t size, size_t count) override {
    if (!spend(kCallCost + static_cast<int64_t>(std::min<uint64_t>(uint64_t{size} * count, INT32_MAX))))
      return 0;
    return LibRaw_buffer_datastream::read(ptr, size, count);
  }
  int seek(INT64 offset, int whence) override {
    return spend(kCallCost) ? LibRaw_buffer_datastream::seek(offset, whence) : -1;
  }
  int get_char() override { return spend(kCallCost) ? LibRaw_buffer_datastream::get_char() : -1; }
  char* gets(char* s, int size) override {
    return spend(kCallCost + std::max(size, 0)) ? LibRaw_buffer_datastream::gets(s, size) : nullptr;
  }
  int scanf_one(const char* format, void* value) override {
    return spend(kCallCost) ? LibRaw_buffer_datastream::scanf_one(format, value) : 0;
  }

 private:
  static constexpr int64_t kCallCost = 64;

  bool spend(int64_t amount) {
    if (left_.fetch_sub(amount, std::memory_order_relaxed) - amount >= 0) return true;
    if (may_throw_) throw LIBRAW_EXCEPTION_IO_CORRUPT;
    return false;
  }

  std::atomic<int64_t> left_;
  bool may_throw_ = true;
};

// LibRaw, with a look at what the raw data's IFD promises: LibRaw reads past the end of a
// file as zeros, so a DNG short of its last bytes would decode as if whole.
class CheckedRaw final : public LibRaw {
 public:
  CheckedRaw() : LibRaw(LIBRAW_OPTIONS_NONE) {}

  // Whether the strips of the raw data, as its IFD states them, end within size bytes.
  // Tiles are read through a table LibRaw keeps to itself: those it cannot tell.
  bool data_within(uint64_t size) {
    const libraw_internal_data_t* internal = get_internal_data_pointer();
    const auto start = internal->unpacker_data.data_offset;
    const unsigned count = std::min<unsigned>(internal->identify_data.tiff_nifds, LIBRAW_IFD_MAXCOUNT);
    for (unsigned i = 0; i < count; ++i) {
      const tiff_ifd_t& ifd = tiff_ifd[i];
      if (ifd.offset != start || ifd.offset <= 0) continue;
      const bool tiled = ifd.t_tile_width > 0 && (ifd.t_tile_width < ifd.t_width || ifd.t_tile_length < ifd.t_height);
      if (tiled) continue;
      int64_t end = int64_t{ifd.offset} + std::max(ifd.bytes, 0);
      const int strips = std::min(ifd.strip_offsets_count, ifd.strip_byte_counts_count);
      for (int k = 0; k < strips && ifd.strip_offsets != nullptr && ifd.strip_byte_counts != nullptr; ++k)
        end = std::max<int64_t>(end, int64_t{ifd.strip_offsets[k]} + std::max(ifd.strip_byte_counts[k], 0));
      if (static_cast<uint64_t>(end) > size) return false;
    }
    return true;
  }
};

struct ImageFree {
  void operator()(libraw_processed_image_t* i) const { LibRaw::dcraw_clear_mem(i); }
};

// A small little-endian EXIF block of IFD entries (each list sorted by tag): IFD0 and, when
// it has entries, the Exif IFD it points to.
class ExifBlock {
 public:
  void ascii(bool photo, uint16_t tag, const char* text, std::size_t most) {
    const std::size_t n = strnlen(text, most);
    if (n == 0) return;
    std::vector<uint8_t> value(text, text + n);
    value.push_back(0);
    add(photo, tag, 2, static_cast<uint32_t>(value.size()), value);
  }
  void rational(bool photo, uint16_t tag, uint32_t numerator, uint32_t denominator) {
    if (numerator == 0 || denominator == 0) return;
    std::vector<uint8_t> value;
    put32(&value, numerator);
    put32(&value, denominator);
    add(photo, tag, 5, 1, value);
  }
  void short_value(bool photo, uint16_t tag, uint32_t v) {
    if (v == 0) return;
    add(photo, tag, 3, 1, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }

  std::vector<uint8_t> bytes() const {
    if (ifd0_.empty() && exif_.empty()) return {};
    std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::vector<Entry> ifd0 = ifd0_;
    if (!exif_.empty()) ifd0.push_back({0x8769, 4, 1, {0, 0, 0, 0}});
    const std::size_t pointer = write(ifd0, &out) + (ifd0.size() - 1) * 12 + 8;
    if (!exif_.empty()) {
      std::vector<uint8_t> at;
      put32(&at, static_cast<uint32_t>(out.size()));
      std::copy(at.begin(), at.end(), out.begin() + static_cast<std::ptrdiff_t>(pointer));
      write(exif_, &out);
    }
    return out;
  }

 private:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> value;
  };
  static void put32(std::vector<uint8_t>* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void add(bool photo, uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> value) {
    (photo ? exif_ : ifd0_).push_back({tag, type, count, std::move(value)});
  }
  // Appends the IFD and its values; gives where its first entry starts.
  static std::size_t write(const std::vector<Entry>& entries, std::vector<uint8_t>* out) {
    const std::size_t start = out->size();
    const std::size_t values = start + 2 + entries.size() * 12 + 4;
    std::vector<uint8_t> tail;
    out->push_back(static_cast<uint8_t>(entries.size()));
    out->push_back(0);
    for (const Entry& e : entries) {
      out->insert(out->end(), {static_cast<uint8_t>(e.tag), static_cast<uint8_t>(e.tag >> 8),
                               static_cast<uint8_t>(e.type), 0});
      put32(out, e.count);
      if (e.value.size() <= 4) {
        std::vector<uint8_t> field = e.value;
        field.resize(4, 0);
        out->insert(out->end(), field.begin(), field.end());
      } else {
        put32(out, static_cast<uint32_t>(values + tail.size()));
        tail.insert(tail.end(), e.value.begin(), e.value.end());
        if (tail.size() % 2) tail.push_back(0);
      }
    }
    put32(out, 0);
    out->insert(out->end(), tail.begin(), tail.end());
    return start + 2;
  }

  std::vector<Entry> ifd0_, exif_;
};

// What LibRaw knows of the photo in a raw file that is no TIFF structure (read_metadata
// walks those for their own EXIF): camera, date, exposure and lens, as an EXIF block.
std::vector<uint8_t> camera_exif(const libraw_data_t& d) {
  ExifBlock block;
  char date[20] = {};
  if (d.other.timestamp > 0) {
    // LibRaw made the timestamp of the camera's local time with mktime; this undoes it.
    std::tm t{};
    const std::time_t when = d.other.timestamp;
    if (localtime_r(&when, &t) != nullptr && t.tm_year + 1900 < 10000)
      std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &t);
  }
  const auto tenths = [](float v) {
    return std::isfinite(v) && v > 0 && v < 1e8f ? static_cast<uint32_t>(std::lround(v * 10)) : 0u;
  };
  block.ascii(false, 0x010F, d.idata.make, sizeof d.idata.make);
  block.ascii(false, 0x0110, d.idata.model, sizeof d.idata.model);
  block.ascii(false, 0x0132, date, sizeof date);
  const float shutter = d.other.shutter;
  if (std::isfinite(shutter) && shutter > 0 && shutter < 1e6f) {
    if (shutter < 1)
      block.rational(true, 0x829A, 1, static_cast<uint32_t>(std::lround(1 / shutter)));
    else
      block.rational(true, 0x829A, tenths(shutter), 10);
  }
  block.rational(true, 0x829D, tenths(d.other.aperture), 10);  // FNumber
  const float iso = d.other.iso_speed;
  if (std::isfinite(iso) && iso >= 1)
    block.short_value(true, 0x8827, static_cast<uint32_t>(std::min(iso, 65535.0f)));
  block.ascii(true, 0x9003, date, sizeof date);                    // DateTimeOriginal
  block.rational(true, 0x920A, tenths(d.other.focal_len), 10);     // FocalLength
  block.ascii(true, 0xA434, d.lens.Lens, sizeof d.lens.Lens);      // LensModel
  return block.bytes();
}

// The decode itself, in a child process (child_decode.h).
RawResult decode_raw(std::span<const uint8_t> data, ChildSink& sink, std::string* reason,
                     std::size_t limit_bytes, bool unclaimed) {
  const bool tiff = is_tiff(data);
  // LibRaw only reads the buffer. The stream outlives the LibRaw object that reads it.
  BoundedStream stream(const_cast<uint8_t*>(data.data()), data.size());
  auto raw = std::make_unique<CheckedRaw>();
  Messages messages;
  raw->set_dataerror_handler(on_data_error, &messages);
  raw->set_memerror_handler(on_memory_error, &messages);
  libraw_output_params_t& params = raw->imgdata.params;
  params.use_camera_wb = 1;
  params.output_color = 1;  // sRGB
  params.output_bps = 8;
  params.user_flip = -1;  // the file's own orientation
  params.max_raw_memory_mb = static_cast<unsigned>(
      std::clamp<std::size_t>(limit_bytes >> 20, 1, LIBRAW_MAX_ALLOC_MB_DEFAULT));

  int code = raw->open_datastream(&stream);
  stream.set_may_throw(false);
  const libraw_iparams_t& id = raw->imgdata.idata;
  if (tiff) {
    // A scanner's or an editor's TIFF may carry a maker's name; only a mosaic of colour
    // filters, or a DNG, makes it a camera raw.
    if (code != LIBRAW_SUCCESS || id.raw_count == 0 || id.make[0] == '\0' ||
        (id.dng_version == 0 && id.filters == 0))
      return RawResult::NotRaw;
  } else if (unclaimed && (code != LIBRAW_SUCCESS || id.raw_count == 0 || stream.ran_out())) {
    return RawResult::NotRaw;
  } else if (stream.ran_out()) {
    *reason = reason_for(LIBRAW_DATA_ERROR, messages);
    return RawResult::Refused;
  } else if (code != LIBRAW_SUCCESS || id.raw_count == 0) {
    *reason = reason_for(code, messages);
    return RawResult::Refused;
  }

  if (!raw->data_within(data.size())) {
    *reason = "damaged data: the camera raw file ends early";
    return RawResult::Refused;
  }
  const libraw_image_sizes_t& s = raw->imgdata.sizes;
  if (!check_picture_size(s.raw_width, s.raw_height, limit_bytes, reason) ||
      !check_picture_size(s.width, s.height, limit_bytes, reason))
    return RawResult::Refused;
  sink.identified(uint64_t{s.raw_width} * s.raw_height);
  code = raw->unpack();
  if (code == LIBRAW_SUCCESS) code = raw->dcraw_process();
  std::unique_ptr<libraw_processed_image_t, ImageFree> image;
  if (code == LIBRAW_SUCCESS) image.reset(raw->dcraw_make_mem_image(&code));
  if (code != LIBRAW_SUCCESS || !image || messages.data_error || stream.ran_out()) {
    *reason = reason_for(code == LIBRAW_SUCCESS || stream.ran_out() ? LIBRAW_DATA_ERROR : code,
                         messages);
    return RawResult::Refused;
  }
  // The picture comes turned by LibRaw's flip already.
  const uint32_t w = image->width, h = image->height;
  if (image->type != LIBRAW_IMAGE_BITMAP || image->bits != 8 || image->colors != 3 ||
      image->data_size != std::size_t{w} * h * 3) {
    *reason = "damaged data: the camera raw data renders to no picture";
    return RawResult::Refused;
  }
  if (!check_picture_size(w, h, limit_bytes, reason)) return RawResult::Refused;
  const std::vector<uint8_t> exif = tiff ? std::vector<uint8_t>{} : camera_exif(raw->imgdata);
  raw.reset();  // LibRaw's buffers go before the picture is handed over
  uint8_t* rows = sink.picture(w, h, exif, reason);
  if (rows == nullptr) return RawResult::Refused;
  std::memcpy(rows, image->data, image->data_size);
  return RawResult::Decoded;
}

}  // namespace

// LibRaw 0.20 still crashes on some broken files, and loops on others: it decodes in a child
// process, whose end is only ever a refusal here.
namespace {

RawResult offer_to_libraw(std::span<const uint8_t> data, DecodedPicture* out,
                          std::string* reason, std::size_t limit_bytes, bool unclaimed) {
  DecodedPicture result;
  const ChildDecoder decoder =
      unclaimed ? [](std::span<const uint8_t> file, ChildSink& sink, std::string* why, std::size_t limit) {
        return static_cast<int>(decode_raw(file, sink, why, limit, true));
      } : [](std::span<const uint8_t> file, ChildSink& sink, std::string* why, std::size_t limit) {
        return static_cast<int>(decode_raw(file, sink, why, limit, false));
      };
  const ChildOutcome outcome = decode_in_child(decoder, data, &result, reason, limit_bytes);
  switch (outcome.end) {
    case ChildOutcome::End::Returned:
      if (outcome.verdict == static_cast<int>(RawResult::NotRaw)) return RawResult::NotRaw;
      if (outcome.verdict == static_cast<int>(RawResult::Decoded) && result.bitmap) {
        // The child's block, checked as any block from a file is; the rewrite for a new file
        // parses it in a child of its own.
        const std::vector<uint8_t>& exif = outcome.extra;
        if (exif.size() >= 8 && exif.size() <= kMaxExifBytes &&
            std::memcmp(exif.data(), "II*\0", 4) == 0)
          result.metadata.exif = exif;
        *out = std::move(result);
        return RawResult::Decoded;
      }
      if (reason->empty()) *reason = "damaged data: the camera raw data is broken";
      return RawResult::Refused;
    case ChildOutcome::End::Stopped:
      *reason = "stopped";
      return RawResult::Refused;
    case ChildOutcome::End::Failed:
      return RawResult::Refused;
    case ChildOutcome::End::Crashed:
    case ChildOutcome::End::TimedOut:
      break;
  }
  // Until LibRaw knows the file, a TIFF may be any TIFF, which its own reader then decides,
  // and an unclaimed file no picture at all.
  if ((unclaimed || is_tiff(data)) && !outcome.identified) return RawResult::NotRaw;
  *reason = outcome.end == ChildOutcome::End::TimedOut
                ? "damaged data: the camera raw file takes too long to decode"
                : "damaged data: the camera raw data is broken";
  return RawResult::Refused;
}

}  // namespace

RawResult read_camera_raw(std::span<const uint8_t> data, DecodedPicture* out,
                          std::string* reason, std::size_t limit_bytes) {
  if (!might_be_camera_raw(data)) return RawResult::NotRaw;
  return offer_to_libraw(data, out, reason, limit_bytes, false);
}

RawResult read_unclaimed_raw(std::span<const uint8_t> data, DecodedPicture* out,
                             std::string* reason, std::size_t limit_bytes) {
  return offer_to_libraw(data, out, reason, limit_bytes, true);
}
