// What carrying the camera data costs a 1500 x 1000 JPEG -> JPEG conversion: the same
// picture with and without a phone's worth of metadata (EXIF with GPS, a maker note and a
// thumbnail; an XMP packet), each decoded from memory, its blocks made true for the new file
// (in the child process) and written, after the decode or during it. The parts alone beside
// them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "convert/writers/jpeg_writer.h"
#include "convert/metadata_write.h"
#include "picture/bitmap.h"
#include "picture/picture.h"

namespace {

constexpr uint32_t kWidth = 1500;
constexpr uint32_t kHeight = 1000;

struct Scratch {
  std::string dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "picarello-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string file(const char* name) const { return dir + "/" + name; }
};

const Scratch& scratch() {
  static Scratch s;
  return s;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

BitMapPtr photo(uint32_t w, uint32_t h) {
  BitMapPtr b = AllocBitMap(w, h, 24, BMF_RGB24_DISPLAYABLE, nullptr);
  uint32_t seed = 1;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* p = b->row(y);
    for (uint32_t x = 0; x < w; ++x, p += 3) {
      seed = seed * 1664525 + 1013904223;
      const uint32_t noise = seed >> 29;
      p[0] = static_cast<uint8_t>((x * 255 / w + noise) & 0xFF);
      p[1] = static_cast<uint8_t>((y * 255 / h + noise) & 0xFF);
      p[2] = static_cast<uint8_t>(((x + y) * 127 / h + noise) & 0xFF);
    }
  }
  return b;
}

// A phone's blocks: camera, exposure, date, GPS, a 16 KiB maker note, a 160 x 120 thumbnail,
// and an XMP packet with the place.
Metadata camera_blocks() {
  const std::string thumb = scratch().file("thumb.jpg");
  BitMapPtr small = photo(160, 120);
  save_bitmap_as_jpg(thumb.c_str(), small.get(), 160, nullptr, 80, 0);
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Acme";
  exif["Exif.Image.Model"] = "Phone 7";
  // Upright, so that the comparison is of the metadata work, not of turning the pixels.
  exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
  exif["Exif.Image.DateTime"] = "2024:05:06 07:08:09";
  exif["Exif.Photo.DateTimeOriginal"] = "2024:05:06 07:08:09";
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 120);
  exif["Exif.Photo.FNumber"] = Exiv2::URational(18, 10);
  exif["Exif.Photo.ISOSpeedRatings"] = static_cast<uint16_t>(100);
  exif["Exif.Photo.FocalLength"] = Exiv2::URational(43, 10);
  exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(4000);
  exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(3000);
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLatitude"] = "48/1 8/1 1332/100";
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  exif["Exif.GPSInfo.GPSLongitude"] = "11/1 34/1 3000/100";
  Exiv2::DataValue note(Exiv2::undefined);
  note.read(std::vector<Exiv2::byte>(16384, 0x5A).data(), 16384, Exiv2::bigEndian);
  exif["Exif.Photo.MakerNote"] = note;
  Exiv2::ExifThumb(exif).setJpegThumbnail(thumb);
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  Metadata m;
  m.exif = blob;
  Exiv2::XmpData xmp;
  xmp["Xmp.dc.description"] = "lang=x-default The square";
  xmp["Xmp.photoshop.City"] = "Munich";
  xmp["Xmp.photoshop.Country"] = "Germany";
  xmp["Xmp.exif.GPSLatitude"] = "48,8.222N";
  xmp["Xmp.xmp.CreateDate"] = "2024-05-06T07:08:09";
  Exiv2::XmpParser::encode(m.xmp, xmp);
  return m;
}

const std::vector<uint8_t>& source(bool with_metadata) {
  static const std::array<std::vector<uint8_t>, 2> files = [] {
    BitMapPtr bm = photo(kWidth, kHeight);
    const Metadata blocks = camera_blocks();
    const std::string plain = scratch().file("plain.jpg"), camera = scratch().file("camera.jpg");
    save_bitmap_as_jpg(plain.c_str(), bm.get(), kWidth, nullptr, 90, 0);
    save_bitmap_as_jpg(camera.c_str(), bm.get(), kWidth, nullptr, 90, 0, nullptr, &blocks);
    return std::array<std::vector<uint8_t>, 2>{read_all(plain), read_all(camera)};
  }();
  return files[with_metadata ? 1 : 0];
}

// One conversion: decode, the blocks for the new file, write. 0: a source without metadata;
// with the camera source, 1: the blocks stripped (the same decode and turn, no metadata work),
// 2: the blocks made after the decode, before the write, 3: as the job does it, started
// before the decode (from the file's bytes) and taken by the writer once it has encoded.
void BM_JpegToJpeg(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& file = source(mode != 0);
  const std::string out = scratch().file("out.jpg");
  const MetadataChoice choice = mode == 1 ? MetadataChoice::Strip : MetadataChoice::NoLocation;
  for (auto _ : state) {
    Picture picture;
    std::string reason;
    const Metadata blocks = read_metadata(file);
    std::optional<PendingMetadata> pending;
    if (mode == 3) pending.emplace(blocks, choice);
    if (!load_picture_data(file, picture, &reason)) state.SkipWithError(reason.c_str());
    Metadata made;
    if (mode != 3) {
      made = prepare_metadata(picture.metadata, choice);
      set_metadata_size(&made, picture.width, picture.height);
    } else {
      pending->set_size(picture.width, picture.height);
    }
    if (save_bitmap_as_jpg(out.c_str(), picture.bitmap.get(), static_cast<int32_t>(picture.width),
                           nullptr, 80, 0, nullptr, mode == 3 ? nullptr : &made,
                           pending ? &*pending : nullptr) != 0)
      state.SkipWithError("write failed");
  }
  static const char* const labels[] = {"no metadata", "camera data, strip",
                                       "camera data, made between decode and write",
                                       "camera data, as the job: beside decode and write"};
  state.SetLabel(labels[mode]);
}
BENCHMARK(BM_JpegToJpeg)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadMetadata(benchmark::State& state) {
  const std::vector<uint8_t>& file = source(true);
  for (auto _ : state) benchmark::DoNotOptimize(read_metadata(file));
}
BENCHMARK(BM_ReadMetadata)->Unit(benchmark::kMicrosecond);

// The walk of each other container for its blocks, on the metadata tests' camera photos
// (beside BM_JpegToJpeg: what it adds to a conversion). A TIFF-structured file's walk builds
// a new block, the others copy theirs.
void BM_ReadMetadataOfContainers(benchmark::State& state) {
  static const char* const names[] = {"camera.webp", "camera.heic", "camera.avif", "camera.jxl",
                                      "camera.tif",  "camera.dng",  "camera.psd"};
  const char* name = names[state.range(0)];
  const std::vector<uint8_t> file =
      read_all(std::string(PICARELLO_SOURCE_DIR) + "/tests/convert/data/metadata/" + name);
  if (read_metadata(file).empty()) state.SkipWithError("no metadata found");
  for (auto _ : state) benchmark::DoNotOptimize(read_metadata(file));
  state.SetLabel(name);
}
BENCHMARK(BM_ReadMetadataOfContainers)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// The rewrite in the child (as the job runs it) and in this process (what the sandbox costs).
void BM_PrepareMetadata(benchmark::State& state) {
  const Metadata blocks = read_metadata(source(true));
  for (auto _ : state) {
    benchmark::DoNotOptimize(state.range(0) != 0
                                 ? prepare_metadata(blocks, MetadataChoice::NoLocation)
                                 : prepare_metadata_here(blocks, MetadataChoice::NoLocation));
  }
  state.SetLabel(state.range(0) != 0 ? "in the child" : "in this process");
}
BENCHMARK(BM_PrepareMetadata)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
