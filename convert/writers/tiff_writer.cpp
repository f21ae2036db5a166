#include "convert/writers/tiff_writer.h"

#include <libdeflate.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "convert/bitmap_rows.h"
#include "convert/dos_file.h"
#include "base/stop_request.h"
#include "base/threads.h"

namespace {

constexpr std::size_t kStripBytes = 64 * 1024;
// Past this many bytes of pixels the offsets may not fit classic TIFF's 32 bits.
constexpr uint64_t kBigTiffFrom = uint64_t{0xF0000000};

struct TiffClose {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using OptionsPtr = std::unique_ptr<TIFFOpenOptions, OptionsFree>;

struct CompressorFree {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using CompressorPtr = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// The file as libtiff lays it out, in memory: libtiff goes back to patch offsets, and the
// file layer only appends.
struct MemoryFile {
  std::vector<uint8_t> data;
  uint64_t position = 0;
  bool out_of_memory = false;
};

tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(handle);
  if (size < 0 || f->position >= f->data.size()) return 0;
  const auto n = static_cast<std::size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(size), f->data.size() - f->position));
  std::memcpy(buffer, f->data.data() + f->position, n);
  f->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t handle, void* buffer, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(handle);
  if (size < 0) return -1;
  const uint64_t end = f->position + static_cast<uint64_t>(size);
  try {
    if (end > f->data.size()) {
      if (end > f->data.capacity())
        f->data.reserve(std::max<std::size_t>(end, f->data.capacity() * 3 / 2));
      f->data.resize(end);
    }
  } catch (const std::bad_alloc&) {
    f->out_of_memory = true;
    return -1;
  }
  std::memcpy(f->data.data() + f->position, buffer, static_cast<std::size_t>(size));
  f->position = end;
  return size;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(handle);
  switch (whence) {
    case SEEK_SET:
      f->position = offset;
      break;
    case SEEK_CUR:
      f->position += offset;
      break;
    case SEEK_END:
      f->position = f->data.size() + offset;
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  return f->position;
}

int close_proc(thandle_t /*handle*/) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<MemoryFile*>(handle)->data.size(); }
int map_proc(thandle_t /*handle*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void unmap_proc(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}

// libtiff's messages would go to stderr; the job explains failures itself.
int silent_handler(TIFF* /*tiff*/, void* /*data*/, const char* /*module*/, const char* /*fmt*/,
                   va_list /*ap*/) {
  return 1;
}

// The strips, predicted and deflated by any number of threads and taken in order.
struct Strips {
  const RgbImage* image = nullptr;
  uint32_t rows_per_strip = 0;
  uint32_t count = 0;
  int level = 6;
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> ready;  // under lock
  std::atomic<uint32_t> next{0};
  std::atomic<bool> abandon{false};
  bool out_of_memory = false;  // under lock
  std::mutex lock;
  std::condition_variable done;
};

// Strip i into its buffer; false when memory ran out.
bool compress_strip(Strips* s, uint32_t i, libdeflate_compressor* compressor,
                    std::vector<uint8_t>* scratch) {
  const RgbImage& image = *s->image;
  const uint32_t first = i * s->rows_per_strip;
  const uint32_t rows = std::min(s->rows_per_strip, image.height - first);
  const std::size_t row_bytes = std::size_t{image.width} * 3;
  const std::size_t bytes = row_bytes * rows;
  try {
    scratch->resize(bytes);
    // The horizontal predictor: each sample less the same sample of the pixel to its left.
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* in = image.pixels + (first + r) * image.stride;
      uint8_t* o = scratch->data() + r * row_bytes;
      std::memcpy(o, in, std::min<std::size_t>(3, row_bytes));
      for (std::size_t k = 3; k < row_bytes; ++k) o[k] = static_cast<uint8_t>(in[k] - in[k - 3]);
    }
    std::vector<uint8_t>& out = s->out[i];
    out.resize(libdeflate_zlib_compress_bound(compressor, bytes));
    out.resize(
        libdeflate_zlib_compress(compressor, scratch->data(), bytes, out.data(), out.size()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void worker(Strips* s) {
  CompressorPtr compressor(libdeflate_alloc_compressor(s->level));
  std::vector<uint8_t> scratch;
  for (;;) {
    const uint32_t i = s->next.fetch_add(1);
    if (i >= s->count || s->abandon.load()) return;
    const bool ok =
        compressor && !stop_requested() && compress_strip(s, i, compressor.get(), &scratch);
    std::lock_guard<std::mutex> hold(s->lock);
    if (ok) {
      s->ready[i] = 1;
    } else {
      s->out_of_memory = !compressor || !stop_requested();
      s->abandon = true;
    }
    s->done.notify_all();
  }
}

struct Workers {
  Strips* strips;
  std::vector<std::thread> threads;
  ~Workers() {
    strips->abandon = true;
    for (std::thread& t : threads) t.join();
  }
};

bool set_tags(TIFF* tiff, const RgbImage& image, uint32_t rows_per_strip) {
  return TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width) &&
         TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height) &&
         TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
         TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3) &&
         TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
         TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
         TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
         TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
         TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 72.0) &&
         TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 72.0) &&
         TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

// The prepared EXIF block (convert/metadata_write.h), read with every offset and count
// checked against its end: exiv2 made it, but from a source that may be hostile.
class ExifBlock {
 public:
  struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::span<const uint8_t> value;
  };

  explicit ExifBlock(std::span<const uint8_t> bytes)
      : bytes_(bytes),
        little_(bytes.size() >= 8 && bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 42 &&
                bytes[3] == 0),
        valid_(little_ || (bytes.size() >= 8 && bytes[0] == 'M' && bytes[1] == 'M' &&
                           bytes[2] == 0 && bytes[3] == 42)) {}

  // The entries of IFD0, or of the IFD IFD0's `pointer` tag names; none when it is not within
  // the block.
  std::vector<Entry> ifd(uint16_t pointer = 0) const {
    if (!valid_) return {};
    std::vector<Entry> entries = entries_at(u32(4));
    if (pointer == 0) return entries;
    for (const Entry& e : entries) {
      if (e.tag == pointer && (e.type == TIFF_LONG || e.type == TIFF_IFD) && e.count == 1)
        return entries_at(u32_of(e.value.data()));
    }
    return {};
  }

  // Value i of a numeric entry, which the caller knows has more than i values.
  double number(const Entry& e, uint32_t i) const {
    const uint8_t* p = e.value.data() + std::size_t{i} * type_size(e.type);
    switch (e.type) {
      case TIFF_SBYTE:
        return static_cast<int8_t>(p[0]);
      case TIFF_SHORT:
        return u16_of(p);
      case TIFF_SSHORT:
        return static_cast<int16_t>(u16_of(p));
      case TIFF_LONG:
      case TIFF_IFD:
        return u32_of(p);
      case TIFF_SLONG:
        return static_cast<int32_t>(u32_of(p));
      case TIFF_RATIONAL:
        return static_cast<double>(u32_of(p)) / u32_of(p + 4);
      case TIFF_SRATIONAL:
        return static_cast<double>(static_cast<int32_t>(u32_of(p))) /
               static_cast<int32_t>(u32_of(p + 4));
      case TIFF_FLOAT: {
        const uint32_t bits = u32_of(p);
        float v = 0;
        std::memcpy(&v, &bits, 4);
        return v;
      }
      case TIFF_DOUBLE: {
        const uint64_t bits = uint64_t{u32_of(little_ ? p + 4 : p)} << 32 |
                              u32_of(little_ ? p : p + 4);
        double v = 0;
        std::memcpy(&v, &bits, 8);
        return v;
      }
      default:
        return p[0];
    }
  }

  static std::size_t type_size(uint16_t type) {
    switch (type) {
      case TIFF_BYTE:
      case TIFF_ASCII:
      case TIFF_SBYTE:
      case TIFF_UNDEFINED:
        return 1;
      case TIFF_SHORT:
      case TIFF_SSHORT:
        return 2;
      case TIFF_LONG:
      case TIFF_SLONG:
      case TIFF_FLOAT:
      case TIFF_IFD:
        return 4;
      case TIFF_RATIONAL:
      case TIFF_SRATIONAL:
      case TIFF_DOUBLE:
        return 8;
      default:
        return 0;
    }
  }

 private:
  uint32_t u16_of(const uint8_t* p) const {
    return little_ ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : uint32_t{p[0]} << 8 | p[1];
  }
  uint32_t u32_of(const uint8_t* p) const {
    return little_ ? u16_of(p) | u16_of(p + 2) << 16 : u16_of(p) << 16 | u16_of(p + 2);
  }
  uint32_t u32(std::size_t at) const { return u32_of(bytes_.data() + at); }

  std::vector<Entry> entries_at(uint32_t offset) const {
    std::vector<Entry> entries;
    const std::size_t size = bytes_.size();
    if (offset < 8 || offset > size - 2) return entries;
    const uint32_t count = u16_of(bytes_.data() + offset);
    if (std::size_t{count} * 12 > size - offset - 2) return entries;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* p = bytes_.data() + offset + 2 + std::size_t{i} * 12;
      Entry e{static_cast<uint16_t>(u16_of(p)), static_cast<uint16_t>(u16_of(p + 2)), u32_of(p + 4),
              {}};
      const uint64_t bytes = uint64_t{e.count} * type_size(e.type);
      if (bytes == 0) continue;
      const uint64_t at = bytes <= 4 ? static_cast<uint64_t>(p + 8 - bytes_.data()) : u32_of(p + 8);
      if (at > size || bytes > size - at) continue;
      e.value = bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(bytes));
      entries.push_back(e);
    }
    return entries;
  }

  std::span<const uint8_t> bytes_;
  bool little_;
  bool valid_;
};

// What kind of value a TIFF type holds, for matching an entry to the field libtiff knows.
int kind_of(TIFFDataType type) {
  switch (type) {
    case TIFF_ASCII:
      return 0;
    case TIFF_BYTE:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
      return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_IFD:
      return 2;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_FLOAT:
    case TIFF_DOUBLE:
      return 3;
    default:
      return -1;
  }
}

// One value in the form libtiff keeps the field's values in; false when it does not fit it.
template <typename T>
bool put_value(double v, std::vector<uint8_t>* out) {
  if constexpr (std::is_integral_v<T>) {
    if (!(v >= static_cast<double>(std::numeric_limits<T>::min()) &&
          v <= static_cast<double>(std::numeric_limits<T>::max())) ||
        v != std::floor(v)) {
      return false;
    }
  }
  const T t = static_cast<T>(v);
  const auto* b = reinterpret_cast<const uint8_t*>(&t);
  out->insert(out->end(), b, b + sizeof(T));
  return true;
}

bool put_values(const ExifBlock& block, const ExifBlock::Entry& e, const TIFFField* field,
                std::vector<uint8_t>* out) {
  const int storage = TIFFFieldSetGetSize(field);
  for (uint32_t i = 0; i < e.count; ++i) {
    const double v = block.number(e, i);
    bool ok = false;
    switch (TIFFFieldDataType(field)) {
      case TIFF_BYTE:
      case TIFF_UNDEFINED:
        ok = put_value<uint8_t>(v, out);
        break;
      case TIFF_SBYTE:
        ok = put_value<int8_t>(v, out);
        break;
      case TIFF_SHORT:
        ok = put_value<uint16_t>(v, out);
        break;
      case TIFF_SSHORT:
        ok = put_value<int16_t>(v, out);
        break;
      case TIFF_LONG:
      case TIFF_IFD:
        ok = put_value<uint32_t>(v, out);
        break;
      case TIFF_SLONG:
        ok = put_value<int32_t>(v, out);
        break;
      case TIFF_RATIONAL:
      case TIFF_SRATIONAL:
      case TIFF_FLOAT:
      case TIFF_DOUBLE:
        ok = std::isfinite(v) && (storage == 4 ? put_value<float>(v, out)
                                               : put_value<double>(v, out));
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// One entry of the block into libtiff's current directory, if libtiff knows its tag and the
// entry's values fit the field; an entry that does not is left out.
bool copy_entry(TIFF* tiff, const ExifBlock& block, const ExifBlock::Entry& e) {
  const TIFFField* field = TIFFFindField(tiff, e.tag, TIFF_ANY);
  if (field == nullptr || kind_of(static_cast<TIFFDataType>(e.type)) < 0 ||
      kind_of(static_cast<TIFFDataType>(e.type)) != kind_of(TIFFFieldDataType(field))) {
    return false;
  }
  if (e.type == TIFF_ASCII) {
    if (TIFFFieldPassCount(field)) return false;
    const auto* text = reinterpret_cast<const char*>(e.value.data());
    const std::string value(text, strnlen(text, e.value.size()));
    return !value.empty() && TIFFSetField(tiff, e.tag, value.c_str()) == 1;
  }
  std::vector<uint8_t> values;
  if (!put_values(block, e, field, &values)) return false;
  const int write_count = TIFFFieldWriteCount(field);
  if (TIFFFieldPassCount(field)) {
    if (write_count == TIFF_VARIABLE2) return TIFFSetField(tiff, e.tag, e.count, values.data()) == 1;
    return e.count <= 0xFFFF &&
           TIFFSetField(tiff, e.tag, static_cast<int>(e.count), values.data()) == 1;
  }
  if (write_count == 1 && e.count == 1) {
    // One value travels as the C promotions have it.
    const double v = block.number(e, 0);
    switch (TIFFFieldDataType(field)) {
      case TIFF_LONG:
      case TIFF_IFD:
        return TIFFSetField(tiff, e.tag, static_cast<uint32_t>(v)) == 1;
      case TIFF_SLONG:
        return TIFFSetField(tiff, e.tag, static_cast<int32_t>(v)) == 1;
      case TIFF_RATIONAL:
      case TIFF_SRATIONAL:
      case TIFF_FLOAT:
      case TIFF_DOUBLE:
        return TIFFSetField(tiff, e.tag, v) == 1;
      default:
        return TIFFSetField(tiff, e.tag, static_cast<int>(v)) == 1;
    }
  }
  return write_count > 1 && static_cast<uint32_t>(write_count) == e.count &&
         TIFFSetField(tiff, e.tag, values.data()) == 1;
}

// The tags of IFD0 that describe the photo rather than the file.
constexpr uint16_t kPhotoTags[] = {0x010E, 0x010F, 0x0110, 0x0112, 0x0132, 0x013B, 0x8298};

// EXIF IFD tags a TIFF goes without: a maker note's offsets point into the old file; an
// interoperability IFD would need a directory of its own for its one index; the components,
// compressed bits and pixel dimensions describe compressed data (IFD0 has the size).
constexpr uint16_t kNotInTiff[] = {0x927C, 0xA005, 0x9101, 0x9102, 0xA002, 0xA003};

// The EXIF and GPS IFDs as libtiff's custom directories, written before IFD0; their offsets
// for IFD0's pointers, 0 for one not written.
struct ExifOffsets {
  uint64_t exif = 0;
  uint64_t gps = 0;
};

bool write_exif_directories(TIFF* tiff, const ExifBlock& block, ExifOffsets* offsets) {
  bool created = false;
  const auto write = [&](uint16_t pointer, int (*create)(TIFF*), uint64_t* offset) {
    std::vector<ExifBlock::Entry> entries = block.ifd(pointer);
    std::erase_if(entries, [&](const ExifBlock::Entry& e) {
      return pointer == TIFFTAG_EXIFIFD &&
             std::find(std::begin(kNotInTiff), std::end(kNotInTiff), e.tag) != std::end(kNotInTiff);
    });
    if (entries.empty()) return true;
    if (create(tiff) != 0) return false;
    created = true;
    std::size_t copied = 0;
    for (const ExifBlock::Entry& e : entries) copied += copy_entry(tiff, block, e) ? 1 : 0;
    // A directory of which libtiff knew nothing is not written at all.
    const bool written = copied == 0 || TIFFWriteCustomDirectory(tiff, offset) != 0;
    // libtiff's next directory would not free this one's values.
    TIFFFreeDirectory(tiff);
    return written;
  };
  return write(TIFFTAG_EXIFIFD, TIFFCreateEXIFDirectory, &offsets->exif) &&
         write(TIFFTAG_GPSIFD, TIFFCreateGPSDirectory, &offsets->gps) &&
         // Back to an image directory for IFD0.
         (!created || TIFFCreateDirectory(tiff) == 0);
}

// IFD0's share of the camera data: the photo's own tags, the pointers, the XMP packet.
bool set_metadata_tags(TIFF* tiff, const ExifBlock& block, const ExifOffsets& offsets,
                       const std::string& xmp) {
  for (const ExifBlock::Entry& e : block.ifd()) {
    if (std::find(std::begin(kPhotoTags), std::end(kPhotoTags), e.tag) != std::end(kPhotoTags))
      copy_entry(tiff, block, e);
  }
  if (offsets.exif != 0 && !TIFFSetField(tiff, TIFFTAG_EXIFIFD, offsets.exif)) return false;
  if (offsets.gps != 0 && !TIFFSetField(tiff, TIFFTAG_GPSIFD, offsets.gps)) return false;
  return xmp.empty() || xmp.size() > UINT32_MAX ||
         TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<uint32_t>(xmp.size()), xmp.data());
}

// Every strip into the file in order, compressed on the workers or, without them, here.
int32_t write_strips(TIFF* tiff, Strips* s, unsigned threads, const MemoryFile& file) {
  Workers workers{s, {}};
  CompressorPtr compressor;
  std::vector<uint8_t> scratch;
  if (threads > 1) {
    try {
      for (unsigned t = 0; t < threads; ++t) workers.threads.emplace_back(worker, s);
    } catch (const std::exception&) {
      // Fewer threads than asked for still do the work; none at all, this one.
    }
  }
  if (workers.threads.empty()) {
    compressor.reset(libdeflate_alloc_compressor(s->level));
    if (!compressor) return ERROR_NO_FREE_STORE;
  }
  for (uint32_t i = 0; i < s->count; ++i) {
    if (workers.threads.empty()) {
      if (stop_requested()) return ERROR_OBJECT_WRONG_TYPE;
      if (!compress_strip(s, i, compressor.get(), &scratch)) return ERROR_NO_FREE_STORE;
    } else {
      std::unique_lock<std::mutex> hold(s->lock);
      s->done.wait(hold, [&] { return s->ready[i] != 0 || s->abandon.load(); });
      if (s->ready[i] == 0) return s->out_of_memory ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE;
    }
    std::vector<uint8_t>& strip = s->out[i];
    if (TIFFWriteRawStrip(tiff, i, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) {
      return file.out_of_memory ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE;
    }
    std::vector<uint8_t>().swap(strip);
  }
  return 0;
}

}  // namespace

int32_t save_bitmap_as_tiff(const char* path, const BitMap* bitmap, int32_t width,
                            const ColorMap* cm, const TiffEncoding& encoding) {
  if (bitmap == nullptr || path == nullptr) return failed(ERROR_REQUIRED_ARG_MISSING);
  if (width <= 0 || encoding.deflate_level < 1 || encoding.deflate_level > 12)
    return failed(ERROR_BAD_NUMBER);

  RgbImage image;
  if (const int32_t rc = read_rgb_image(bitmap, static_cast<uint32_t>(width), cm, &image);
      rc != 0) {
    return failed(rc);
  }
  const std::size_t row_bytes = std::size_t{image.width} * 3;
  Strips strips;
  strips.image = &image;
  strips.rows_per_strip =
      static_cast<uint32_t>(std::clamp<std::size_t>(kStripBytes / row_bytes, 1, image.height));
  strips.count = (image.height + strips.rows_per_strip - 1) / strips.rows_per_strip;
  strips.level = encoding.deflate_level;
  try {
    strips.out.resize(strips.count);
    strips.ready.assign(strips.count, 0);
  } catch (const std::bad_alloc&) {
    return failed(ERROR_NO_FREE_STORE);
  }

  OptionsPtr options(TIFFOpenOptionsAlloc());
  if (!options) return failed(ERROR_NO_FREE_STORE);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), silent_handler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), silent_handler, nullptr);
  MemoryFile file;
  const bool big = uint64_t{row_bytes} * image.height >= kBigTiffFrom;
  TiffPtr tiff(TIFFClientOpenExt("picture", big ? "w8" : "w", &file, read_proc, write_proc,
                                 seek_proc, close_proc, size_proc, map_proc, unmap_proc,
                                 options.get()));
  if (!tiff) return failed(file.out_of_memory ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE);
  const Metadata* metadata = encoding.metadata;
  const ExifBlock block(metadata != nullptr ? std::span<const uint8_t>(metadata->exif)
                                            : std::span<const uint8_t>());
  ExifOffsets offsets;
  if (metadata != nullptr && (!write_exif_directories(tiff.get(), block, &offsets) ||
                              !set_tags(tiff.get(), image, strips.rows_per_strip) ||
                              !set_metadata_tags(tiff.get(), block, offsets, metadata->xmp))) {
    if (file.out_of_memory) return failed(ERROR_NO_FREE_STORE);
    // Camera data libtiff will not take costs the file that data, never the picture.
    TiffEncoding plain = encoding;
    plain.metadata = nullptr;
    tiff.reset();
    image = {};
    return save_bitmap_as_tiff(path, bitmap, width, cm, plain);
  }
  if (metadata == nullptr && !set_tags(tiff.get(), image, strips.rows_per_strip))
    return failed(ERROR_OBJECT_WRONG_TYPE);

  const unsigned threads = encoding.threads == 0 ? picture_thread_budget() : encoding.threads;
  const unsigned useful =
      static_cast<unsigned>(std::min<uint32_t>(strips.count, std::max(1u, threads)));
  if (const int32_t rc = write_strips(tiff.get(), &strips, useful, file); rc != 0)
    return failed(rc);
  if (!TIFFWriteDirectory(tiff.get())) {
    return failed(file.out_of_memory ? ERROR_NO_FREE_STORE : ERROR_OBJECT_WRONG_TYPE);
  }
  tiff.reset();
  if (file.out_of_memory) return failed(ERROR_NO_FREE_STORE);
  image = {};
  if (stop_requested()) return failed(ERROR_OBJECT_WRONG_TYPE);
  return write_whole_file(path, file.data.data(), file.data.size());
}
