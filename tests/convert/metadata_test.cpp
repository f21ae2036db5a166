// Camera data through a conversion: the blocks found in a source file, made true for the new
// file by the choice, written by the JPEG and PNG writers, and read back by tools nobody here
// wrote (exiftool, libexiv2), with hostile blocks that must cost only the metadata.
#include "picture/metadata.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <map>
#include <string>
#include <vector>

#include "convert/metadata_write.h"
#include "convert/write_picture.h"
#include "convert/writers/avif_writer.h"
#include "convert/writers/jpeg_writer.h"
#include "convert/writers/jxl_writer.h"
#include "convert/writers/png_writer.h"
#include "convert/writers/tiff_writer.h"
#include "convert/writers/webp_writer.h"
#include "fixtures.h"
#include "picture/picture.h"
#include "readers.h"

namespace {

using fixtures::TempDir;
using Tags = std::map<std::string, std::string>;

// exiftool's reading of a file: "Group:Tag" -> value, numbers as numbers.
Tags exiftool_tags(const std::string& path) {
  const std::vector<uint8_t> out =
      readers::run("exiftool -j -a -G1 -n -q " + readers::quoted(path) + " 2>&1");
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size())));
  Tags tags;
  if (!doc.isArray() || doc.array().isEmpty()) {
    tags["exiftool:Output"] = std::string(out.begin(), out.end());
    return tags;
  }
  // Validation's findings, every one (JSON keeps one warning of several).
  const std::vector<uint8_t> checked = readers::run(
      "exiftool -a -s -s -validate -warning -error " + readers::quoted(path) + " 2>&1");
  tags["exiftool:Validation"] = std::string(checked.begin(), checked.end());
  const QJsonObject object = doc.array().at(0).toObject();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QJsonValue v = it.value();
    tags[it.key().toStdString()] = v.isString()
                                       ? v.toString().toStdString()
                                       : QString::number(v.toDouble(), 'g', 10).toStdString();
  }
  return tags;
}

bool has_tag(const Tags& tags, const std::string& name) {
  for (const auto& [key, value] : tags) {
    const std::size_t colon = key.find(':');
    if ((colon == std::string::npos ? key : key.substr(colon + 1)) == name) return true;
  }
  return false;
}

std::string tag(const Tags& tags, const std::string& key) {
  const auto it = tags.find(key);
  return it == tags.end() ? std::string() : it->second;
}

// What exiftool found wrong, if anything, less the findings named in `known`.
std::string complaints(const Tags& tags, const std::vector<std::string>& known = {}) {
  std::string out;
  std::string validation = tag(tags, "exiftool:Validation");
  for (std::size_t end; (end = validation.find('\n')) != std::string::npos;
       validation.erase(0, end + 1)) {
    const std::string line = validation.substr(0, end);
    if (line.rfind("Validate: ", 0) == 0) continue;
    bool expected = false;
    for (const std::string& k : known) expected = expected || line.find(k) != std::string::npos;
    if (!expected) out += line + "; ";
  }
  for (const auto& [key, value] : tags) {
    if (key == "exiftool:Output")
      out += key + "=" + value + "; ";
  }
  return out;
}

void run_exiftool(const std::string& args, const std::string& path) {
  readers::run("exiftool -q -q -overwrite_original " + args + " " + readers::quoted(path));
}

// A photo as a phone leaves it: camera, date, description, GPS, the place in XMP, turned by
// Orientation 6, a thumbnail of the old picture, and the old picture's size.
std::string camera_jpeg(const TempDir& dir) {
  const std::string thumb = dir.file("thumb.jpg");
  const std::string photo = dir.file("camera.jpg");
  BitMapPtr small = fixtures::rgb_picture(8, 6);
  BitMapPtr big = fixtures::rgb_picture(64, 48);
  EXPECT_EQ(save_bitmap_as_jpg(thumb.c_str(), small.get(), 8, nullptr, 80, 0), 0);
  EXPECT_EQ(save_bitmap_as_jpg(photo.c_str(), big.get(), 64, nullptr, 80, 0), 0);
  run_exiftool(
      "-n -Make=Acme -Model='Model 7' -DateTimeOriginal='2024:05:06 07:08:09' -Orientation=6 "
      "-ExifImageWidth=4000 -ExifImageHeight=3000 -ColorSpace=65535 "
      "-GPSLatitude=48.137 -GPSLatitudeRef=N -GPSLongitude=11.575 -GPSLongitudeRef=E "
      "-XMP-dc:Description='The square' -XMP-photoshop:City=Munich -XMP-photoshop:State=Bavaria "
      "-XMP-photoshop:Country=Germany -XMP-iptcCore:Location=Marienplatz "
      "-XMP-exif:GPSLatitude=48.137 -XMP-tiff:Orientation=6 -XMP-exif:ExifImageWidth=4000 "
      "-SubjectArea='10 20 30 40' "
      "'-ThumbnailImage<=" +
          thumb + "'",
      photo);
  return photo;
}

Metadata source_metadata(const std::string& path) {
  return read_metadata(fixtures::read_file(path));
}

}  // namespace

TEST(Metadata, CameraJpegGivesBothBlocks) {
  TempDir dir;
  const Metadata m = source_metadata(camera_jpeg(dir));
  ASSERT_GE(m.exif.size(), 8u);
  EXPECT_TRUE(std::memcmp(m.exif.data(), "II*\0", 4) == 0 ||
              std::memcmp(m.exif.data(), "MM\0*", 4) == 0);
  EXPECT_NE(m.xmp.find("Munich"), std::string::npos);
  // The source's own reading, for the table below to contrast with.
  const Tags source = exiftool_tags(dir.file("camera.jpg"));
  EXPECT_EQ(tag(source, "IFD0:Orientation"), "6");
  EXPECT_TRUE(has_tag(source, "ThumbnailImage"));
  EXPECT_TRUE(has_tag(source, "GPSLatitude"));
  EXPECT_TRUE(has_tag(source, "SubjectArea"));
}

// Each source container's photo through each choice, into JPEG and PNG, read back by
// exiftool and by libexiv2. The other containers' photos are made by
// data/metadata/make-fixtures.sh with the camera data camera_jpeg gives.
TEST(Metadata, ChoicesWrittenAreReadBackTrue) {
  TempDir dir;
  const std::string data = std::string(PICARELLO_SOURCE_DIR) + "/tests/convert/data/metadata/";
  const struct Source {
    std::string path;
    uint32_t width;  // as loaded: turned upright where the format says Orientation counts
  } sources[] = {
      {camera_jpeg(dir), 48},
      {data + "camera.png", 64},
      {data + "camera-raw-profile.png", 64},
      {data + "camera.webp", 48},
      {data + "camera.heic", 7},
      {data + "camera.avif", 64},
      {data + "camera.jxl", 64},
      {data + "camera.tif", 48},
      {data + "camera.dng", 24},
      {data + "camera.psd", 64},
  };
  struct Case {
    MetadataChoice choice;
    bool kept;     // date, camera, description
    bool located;  // GPS and the place
  };
  const Case cases[] = {{MetadataChoice::NoLocation, true, false},
                        {MetadataChoice::Keep, true, true},
                        {MetadataChoice::Strip, false, false}};
  for (const Source& s : sources) {
    Picture picture;
    std::string reason;
    ASSERT_TRUE(load_picture(s.path.c_str(), picture, &reason)) << s.path << ": " << reason;
    const uint32_t w = picture.width, h = picture.height;
    ASSERT_FALSE(picture.metadata.exif.empty()) << s.path;
    ASSERT_FALSE(picture.metadata.xmp.empty()) << s.path;
    EXPECT_EQ(w, s.width) << s.path;
    for (const Case& c : cases) {
      const Metadata made = metadata_for_new_file(picture.metadata, c.choice, w, h);
      EXPECT_EQ(made.empty(), !c.kept);
      for (const char* ext : {"jpg", "png"}) {
        SCOPED_TRACE(s.path + " -> " + ext + " choice " +
                     std::to_string(static_cast<int>(c.choice)));
        const std::string out = dir.file(std::string("out.") + ext);
        const auto width = static_cast<int32_t>(w);
        const int32_t rc =
            ext[0] == 'j' ? save_bitmap_as_jpg(out.c_str(), picture.bitmap.get(), width, nullptr,
                                               80, 0, nullptr, &made)
                          : save_bitmap_as_png(out.c_str(), picture.bitmap.get(), width, nullptr,
                                               {}, &made);
        ASSERT_EQ(rc, 0);
        const Tags tags = exiftool_tags(out);
        EXPECT_EQ(complaints(tags), "");
        EXPECT_EQ(tag(tags, "IFD0:Make"), c.kept ? "Acme" : "");
        EXPECT_EQ(tag(tags, "IFD0:Model"), c.kept ? "Model 7" : "");
        EXPECT_EQ(tag(tags, "ExifIFD:DateTimeOriginal"), c.kept ? "2024:05:06 07:08:09" : "");
        EXPECT_EQ(tag(tags, "XMP-dc:Description"), c.kept ? "The square" : "");
        EXPECT_EQ(tag(tags, "IFD0:Orientation"), c.kept ? "1" : "");
        EXPECT_EQ(tag(tags, "XMP-tiff:Orientation"), c.kept ? "1" : "");
        EXPECT_EQ(tag(tags, "ExifIFD:ExifImageWidth"), c.kept ? std::to_string(w) : "");
        EXPECT_EQ(tag(tags, "ExifIFD:ExifImageHeight"), c.kept ? std::to_string(h) : "");
        EXPECT_EQ(tag(tags, "ExifIFD:ColorSpace"), c.kept ? "1" : "");
        EXPECT_EQ(tag(tags, "XMP-exif:ExifImageWidth"), "");  // a stale copy of the size
        EXPECT_FALSE(has_tag(tags, "SubjectArea"));           // a place in the old pixels
        EXPECT_FALSE(has_tag(tags, "ThumbnailImage"));
        EXPECT_FALSE(has_tag(tags, "ThumbnailOffset"));
        EXPECT_FALSE(has_tag(tags, "StripOffsets"));
        EXPECT_EQ(has_tag(tags, "GPSLatitude"), c.located);
        EXPECT_EQ(tag(tags, "XMP-exif:GPSLatitude").empty(), !c.located);
        EXPECT_EQ(tag(tags, "XMP-photoshop:City"), c.located ? "Munich" : "");
        EXPECT_EQ(tag(tags, "XMP-photoshop:State"), c.located ? "Bavaria" : "");
        EXPECT_EQ(tag(tags, "XMP-photoshop:Country"), c.located ? "Germany" : "");
        EXPECT_EQ(tag(tags, "XMP-iptcCore:Location"), c.located ? "Marienplatz" : "");

        // libexiv2 reads the whole file as well, and finds the same.
        auto image = Exiv2::ImageFactory::open(out);
        ASSERT_NE(image.get(), nullptr);
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.Model")) != exif.end(), c.kept);
        EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude")) != exif.end(),
                  c.located);
        EXPECT_EQ(image->xmpData().findKey(Exiv2::XmpKey("Xmp.photoshop.City")) !=
                      image->xmpData().end(),
                  c.located);

        // And the pixels still read as the picture.
        const readers::Pixels px =
            ext[0] == 'j' ? readers::read_jpeg(out) : readers::read_png(out);
        EXPECT_TRUE(px.ok);
        EXPECT_EQ(px.width, w);
        // Our own loader takes the blocks back into the record.
        Picture loaded;
        ASSERT_TRUE(load_picture(out.c_str(), loaded, &reason)) << reason;
        EXPECT_EQ(loaded.metadata.exif, made.exif);
        EXPECT_EQ(loaded.metadata.xmp, made.xmp);
      }
    }
  }
}

// The size goes only where prepare_metadata left room for it; a block without that room
// cannot be made true and goes.
TEST(Metadata, SizeOnlyIntoPreparedBlocks) {
  TempDir dir;
  Metadata prepared = prepare_metadata(source_metadata(camera_jpeg(dir)), MetadataChoice::Keep);
  ASSERT_FALSE(prepared.exif.empty());
  EXPECT_TRUE(set_metadata_size(&prepared, 70000, 3));
  Exiv2::ExifData exif;
  Exiv2::ExifParser::decode(exif, prepared.exif.data(),
                            static_cast<uint32_t>(prepared.exif.size()));
  EXPECT_EQ(exif["Exif.Photo.PixelXDimension"].toLong(), 70000);
  EXPECT_EQ(exif["Exif.Photo.PixelYDimension"].toLong(), 3);
  Metadata foreign = source_metadata(dir.file("camera.jpg"));
  foreign.exif.resize(40);
  EXPECT_FALSE(set_metadata_size(&foreign, 7, 5));
  EXPECT_TRUE(foreign.exif.empty());
  EXPECT_FALSE(foreign.xmp.empty());
}

// A source without metadata, or a record left empty, writes the file of today, byte for byte.
TEST(Metadata, EmptyRecordWritesTodaysBytes) {
  TempDir dir;
  BitMapPtr picture = fixtures::rgb_picture();
  const Metadata none;
  const Metadata made = metadata_for_new_file(none, MetadataChoice::Keep, 7, 5);
  EXPECT_TRUE(made.empty());
  for (const bool jpeg : {true, false}) {
    const std::string a = dir.file("a"), b = dir.file("b");
    if (jpeg) {
      ASSERT_EQ(save_bitmap_as_jpg(a.c_str(), picture.get(), 7, nullptr, 80, 0), 0);
      ASSERT_EQ(save_bitmap_as_jpg(b.c_str(), picture.get(), 7, nullptr, 80, 0, nullptr, &made), 0);
    } else {
      ASSERT_EQ(save_bitmap_as_png(a.c_str(), picture.get(), 7, nullptr), 0);
      ASSERT_EQ(save_bitmap_as_png(b.c_str(), picture.get(), 7, nullptr, {}, &made), 0);
    }
    EXPECT_EQ(fixtures::read_file(a), fixtures::read_file(b));
  }
}

namespace {

using Bytes = std::vector<uint8_t>;

// A big-endian TIFF block from IFD entries (tag, type, count, value or offset) and a next-IFD
// offset, with `tail` after the IFD.
struct Entry {
  uint16_t tag, type;
  uint32_t count, value;
};

void put16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
void put32(Bytes* b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

Bytes tiff(const std::vector<Entry>& entries, uint32_t next, const Bytes& tail = {}) {
  Bytes b = {'M', 'M', 0, 42, 0, 0, 0, 8};
  put16(&b, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    put16(&b, e.tag);
    put16(&b, e.type);
    put32(&b, e.count);
    put32(&b, e.value);
  }
  put32(&b, next);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

constexpr uint32_t kAc = 0x41630000;  // "Ac\0\0", an inline ASCII value

}  // namespace

// Hostile blocks cost the new file its metadata, or the broken part of it: whatever comes out
// is a block exiftool reads without a complaint, and the program goes on.
TEST(Metadata, HostileBlocksGiveNothingOrSoundBlocks) {
  TempDir dir;
  const std::string nested = [] {
    std::string s =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
    for (int i = 0; i < 200000; ++i) s += "<rdf:Description>";
    return s;
  }();
  const std::string laughs =
      "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b "
      "'&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
      "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
      "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>]>"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/' "
      "dc:format='&h;'/></rdf:RDF></x:xmpmeta>";
  Bytes nikon_loop = {'N', 'i', 'k',  'o',  'n', 0, 2, 0, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                      0,   1,   0x00, 0x01, 0,   7, 0, 0, 0, 4, 0,   0,   0, 8,  0, 0, 0, 8};
  const struct {
    const char* what;
    Bytes exif;
    std::string xmp;
  } cases[] = {
      {"IFD0 pointing to itself", tiff({{0x010F, 2, 4, kAc}}, 8), ""},
      {"Exif IFD pointer to IFD0", tiff({{0x010F, 2, 4, kAc}, {0x8769, 4, 1, 8}}, 0), ""},
      {"GPS IFD pointer past the end", tiff({{0x010F, 2, 4, kAc}, {0x8825, 4, 1, 0xFFFFFFF0}}, 0),
       ""},
      {"value offset past the end", tiff({{0x010E, 2, 100, 0xFFFFFF00}}, 0), ""},
      {"count that overflows", tiff({{0x0111, 4, 0x40000001, 8}}, 0), ""},
      {"entry count past the end", {'M', 'M', 0, 42, 0, 0, 0, 8, 0xFF, 0xFF, 0, 1}, ""},
      {"IFD1 loop after IFD0",
       tiff({{0x010F, 2, 4, kAc}}, 26,
            {0, 1, 0x01, 0x03, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 26}),
       ""},
      {"maker note IFD looping",
       tiff({{0x010F, 2, 4, kAc}, {0x8769, 4, 1, 38}}, 0,
            [&] {
              Bytes t;
              put16(&t, 1);
              put16(&t, 0x927C);
              put16(&t, 7);
              put32(&t, static_cast<uint32_t>(nikon_loop.size()));
              put32(&t, 56);
              put32(&t, 0);
              t.insert(t.end(), nikon_loop.begin(), nikon_loop.end());
              return t;
            }()),
       ""},
      {"XMP not XML", {}, "<x:xmpmeta><<<&&&"},
      {"XMP nested 200000 deep", {}, nested},
      {"XMP entity expansion", {}, laughs},
      {"XMP of 4 MiB of text",
       {},
       "<x:xmpmeta>" + std::string(kMaxXmpBytes - 40, 'a') + "</x:xmpmeta>"},
  };
  BitMapPtr picture = fixtures::rgb_picture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Metadata source;
    source.exif = c.exif;
    source.xmp = c.xmp;
    const Metadata made = metadata_for_new_file(source, MetadataChoice::Keep, 7, 5);
    const std::string out = dir.file("hostile.jpg");
    ASSERT_EQ(save_bitmap_as_jpg(out.c_str(), picture.get(), 7, nullptr, 80, 0, nullptr, &made), 0);
    EXPECT_EQ(complaints(exiftool_tags(out)), "");
    EXPECT_LE(made.xmp.size(), c.xmp.size() + 4096);
    // The TIFF writer walks an EXIF block itself: given the hostile block as it is, it
    // copies what lies within the block and makes a file its readers take.
    if (!c.exif.empty()) {
      const std::string tif = dir.file("hostile.tif");
      Metadata raw;
      raw.exif = c.exif;
      ASSERT_EQ(save_bitmap_as_tiff(tif.c_str(), picture.get(), 7, nullptr, {.metadata = &raw}), 0);
      EXPECT_EQ(std::system(("tiffinfo -D " + readers::quoted(tif) + " >/dev/null 2>&1").c_str()),
                0);
      EXPECT_EQ(complaints(exiftool_tags(tif), {"tag 0x0103 Compression"}), "");
    }
  }
}

// A JPEG source's extended XMP joins the main packet. A JPEG written with more than one
// segment holds gets the main packet and the extended parts, which exiftool and our reader
// put together again; the other containers take the one packet.
TEST(Metadata, ExtendedXmpJoinedAndSplitAgainForJpeg) {
  TempDir dir;
  const auto packet = [](const std::string& properties) {
    return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
           "rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
           "xmlns:dc='http://purl.org/dc/elements/1.1/' "
           "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' " +
           properties + "/></rdf:RDF></x:xmpmeta>";
  };
  Metadata source;
  source.xmp = packet(
      "xmp:CreatorTool='Camera 7' xmpNote:HasExtendedXMP='0123456789ABCDEF0123456789ABCDEF'");
  BitMapPtr picture = fixtures::rgb_picture();
  struct Case {
    std::size_t label;   // bytes of the extended packet's property
    std::size_t segments;  // XMP segments in a JPEG: the main one and the extended parts
  };
  for (const Case c : {Case{100, 1}, Case{70000, 3}, Case{200000, 5}}) {
    SCOPED_TRACE(c.label);
    const std::string label(c.label, 'L');
    source.xmp_extended = packet("xmp:Label='" + label + "' dc:format='image/jpeg'");
    const Metadata made = metadata_for_new_file(source, MetadataChoice::Keep, 7, 5);
    EXPECT_NE(made.xmp.find("Camera 7"), std::string::npos);
    EXPECT_NE(made.xmp.find(label), std::string::npos);
    EXPECT_EQ(made.xmp.find("HasExtendedXMP"), std::string::npos);  // the old file's
    const auto segments = jpeg_metadata_segments(made);
    ASSERT_EQ(segments.size(), c.segments);
    for (const auto& segment : segments) EXPECT_LE(segment.size(), 65533u);

    const std::string out = dir.file("extended.jpg");
    ASSERT_EQ(save_bitmap_as_jpg(out.c_str(), picture.get(), 7, nullptr, 80, 0, nullptr, &made),
              0);
    const Tags tags = exiftool_tags(out);
    EXPECT_EQ(complaints(tags), "");
    EXPECT_EQ(tag(tags, "XMP-xmp:Label"), label);
    EXPECT_EQ(tag(tags, "XMP-xmp:CreatorTool"), "Camera 7");
    EXPECT_EQ(tag(tags, "XMP-dc:Format"), "image/jpeg");
    // Our reader finds the parts by the GUID the main packet names.
    const Metadata back = source_metadata(out);
    EXPECT_NE(back.xmp.find("Camera 7"), std::string::npos);
    EXPECT_EQ(back.xmp_extended.find(label) != std::string::npos, c.segments > 1);
    EXPECT_EQ(back.xmp.find("HasExtendedXMP") != std::string::npos, c.segments > 1);
  }
}

namespace {

// The writers of the module's formats with camera data, and each format's own tool, which
// must still read the file (0 from the shell).
struct ModuleFormat {
  const char* name;
  int32_t (*write)(const std::string& path, const BitMap* bitmap, const Metadata* metadata);
  const char* check;  // %s is the file
};

const ModuleFormat kModuleFormats[] = {
    {"webp",
     [](const std::string& path, const BitMap* bitmap, const Metadata* metadata) {
       return save_bitmap_as_webp(path.c_str(), bitmap, 21, nullptr, {.metadata = metadata});
     },
     "webpinfo -quiet %s && dwebp -quiet %s -o /dev/null"},
    {"avif",
     [](const std::string& path, const BitMap* bitmap, const Metadata* metadata) {
       return save_bitmap_as_avif(path.c_str(), bitmap, 21, nullptr,
                                  {.threads = 1, .metadata = metadata});
     },
     "avifdec %s %s.png"},
    {"jxl",
     [](const std::string& path, const BitMap* bitmap, const Metadata* metadata) {
       return save_bitmap_as_jxl(path.c_str(), bitmap, 21, nullptr, {.metadata = metadata});
     },
     "jxlinfo %s | grep -q 21x15 && djxl %s %s.ppm"},
    {"tif",
     [](const std::string& path, const BitMap* bitmap, const Metadata* metadata) {
       return save_bitmap_as_tiff(path.c_str(), bitmap, 21, nullptr, {.metadata = metadata});
     },
     "tiffinfo -D %s 2>&1 | (! grep -iq 'error\\|warn') && tiffinfo -D %s >/dev/null 2>&1"},
};

std::string tool_command(const char* format, const std::string& path) {
  std::string out(format);
  for (std::size_t at; (at = out.find("%s")) != std::string::npos;)
    out.replace(at, 2, readers::quoted(path));
  return out + " >/dev/null 2>&1";
}

}  // namespace

// Each choice into WebP, AVIF, JPEG XL and TIFF, read back by exiftool (validating, with its
// warnings) and by the format's own tool.
TEST(Metadata, ModuleFormatsCarryTheChoice) {
  TempDir dir;
  const Metadata source = source_metadata(camera_jpeg(dir));
  ASSERT_FALSE(source.exif.empty());
  struct Case {
    MetadataChoice choice;
    bool kept;
    bool located;
  };
  const Case cases[] = {{MetadataChoice::NoLocation, true, false},
                        {MetadataChoice::Keep, true, true},
                        {MetadataChoice::Strip, false, false}};
  BitMapPtr picture = fixtures::rgb_picture(21, 15);
  for (const Case& c : cases) {
    const Metadata made = metadata_for_new_file(source, c.choice, 21, 15);
    for (const ModuleFormat& f : kModuleFormats) {
      SCOPED_TRACE(std::string(f.name) + " choice " + std::to_string(static_cast<int>(c.choice)));
      const std::string out = dir.file(std::string("out.") + f.name);
      ASSERT_EQ(f.write(out, picture.get(), made.empty() ? nullptr : &made), 0);
      EXPECT_EQ(std::system(tool_command(f.check, out).c_str()), 0);
      const Tags tags = exiftool_tags(out);
      const bool tiff = f.name[0] == 't';
      // exiftool validates a TIFF against baseline TIFF 6.0, whose compressions do not include
      // the writer's Deflate, and asks of its GPS data how the place was found, which the
      // source did not say.
      EXPECT_EQ(complaints(tags, tiff ? std::vector<std::string>{"tag 0x0103 Compression",
                                                                 "GPSProcessingMethod"}
                                       : std::vector<std::string>{}),
                "");
      EXPECT_EQ(tag(tags, "IFD0:Make"), c.kept ? "Acme" : "");
      EXPECT_EQ(tag(tags, "IFD0:Model"), c.kept ? "Model 7" : "");
      EXPECT_EQ(tag(tags, "ExifIFD:DateTimeOriginal"), c.kept ? "2024:05:06 07:08:09" : "");
      EXPECT_EQ(tag(tags, "XMP-dc:Description"), c.kept ? "The square" : "");
      EXPECT_EQ(tag(tags, "IFD0:Orientation"), c.kept ? "1" : "");
      EXPECT_EQ(tag(tags, "XMP-tiff:Orientation"), c.kept ? "1" : "");
      // A TIFF's size is its IFD0's; the EXIF pixel dimensions are for compressed data.
      EXPECT_EQ(tag(tags, "ExifIFD:ExifImageWidth"), c.kept && !tiff ? "21" : "");
      EXPECT_EQ(tag(tags, "ExifIFD:ExifImageHeight"), c.kept && !tiff ? "15" : "");
      // (exiftool 12.57 finds the size of a bare JPEG XL codestream, not of one in the
      // container; jxlinfo checks it above.)
      EXPECT_EQ(tag(tags, "Composite:ImageSize"), f.name[0] == 'j' && c.kept ? "" : "21 15");
      EXPECT_FALSE(has_tag(tags, "ThumbnailImage"));
      EXPECT_FALSE(has_tag(tags, "ThumbnailOffset"));
      EXPECT_EQ(has_tag(tags, "GPSLatitude"), c.located);
      EXPECT_EQ(tag(tags, "XMP-photoshop:City"), c.located ? "Munich" : "");
      for (const auto& [key, value] : tags) {
        EXPECT_TRUE(c.located || key.rfind("GPS:", 0) != 0) << key;
      }
      // libexiv2 0.27 reads WebP and TIFF (not the ISO BMFF formats) and finds the same.
      if (f.name[0] == 'w' || tiff) {
        auto image = Exiv2::ImageFactory::open(out);
        ASSERT_NE(image.get(), nullptr);
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal")) != exif.end(),
                  c.kept);
        EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude")) != exif.end(),
                  c.located);
        EXPECT_EQ(image->xmpData().findKey(Exiv2::XmpKey("Xmp.dc.description")) !=
                      image->xmpData().end(),
                  c.kept);
      }
    }
  }
}

// Without camera data the module's writers give the files they gave before it existed: a
// record left empty is no record.
TEST(Metadata, ModuleFormatsWithoutMetadataUnchanged) {
  TempDir dir;
  BitMapPtr picture = fixtures::rgb_picture(21, 15);
  const Metadata none;
  for (const ModuleFormat& f : kModuleFormats) {
    SCOPED_TRACE(f.name);
    const std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_EQ(f.write(a, picture.get(), nullptr), 0);
    ASSERT_EQ(f.write(b, picture.get(), &none), 0);
    EXPECT_EQ(fixtures::read_file(a), fixtures::read_file(b));
  }
}

// Blocks still being made when the JPEG writer starts: what it encodes meanwhile waits, and
// the file is the one the finished blocks give.
TEST(Metadata, PendingBlocksGiveTheSameJpeg) {
  TempDir dir;
  const Metadata source = source_metadata(camera_jpeg(dir));
  BitMapPtr picture = fixtures::rgb_picture(600, 400);
  for (const MetadataChoice choice : {MetadataChoice::NoLocation, MetadataChoice::Strip}) {
    const Metadata made = metadata_for_new_file(source, choice, 600, 400);
    const std::string a = dir.file("a.jpg"), b = dir.file("b.jpg");
    ASSERT_EQ(save_bitmap_as_jpg(a.c_str(), picture.get(), 600, nullptr, 80, 0, nullptr,
                                 made.empty() ? nullptr : &made),
              0);
    PendingMetadata pending(source, choice);
    pending.set_size(600, 400);
    ASSERT_EQ(save_bitmap_as_jpg(b.c_str(), picture.get(), 600, nullptr, 80, 0, nullptr, nullptr,
                                 &pending),
              0);
    EXPECT_EQ(fixtures::read_file(a), fixtures::read_file(b));
  }
}

// The picture as a JPEG at its own size, with the blocks made for it under `choice`.
int32_t save_jpeg_with_metadata(const Picture& picture, MetadataChoice choice, const std::string& out) {
  const Metadata made = metadata_for_new_file(picture.metadata, choice, picture.width, picture.height);
  return save_bitmap_as_jpg(out.c_str(), picture.bitmap.get(), static_cast<int32_t>(picture.width),
                            nullptr, 80, 0, nullptr, &made);
}

// Camera photos with their metadata broken in the ways hostile files break it: each picture
// still converts, with what of its metadata is sound, and exiftool reads the new file without
// a complaint.
TEST(Metadata, HostileSourcesConvertWithoutTheBrokenPart) {
  TempDir dir;
  const std::string data = std::string(PICARELLO_SOURCE_DIR) + "/tests/convert/data/metadata/";
  const struct {
    const char* what;
    const char* source;
    std::string find;  // bytes met once in the file
    std::size_t skip;  // from their start to the bytes replaced
    Bytes put;
    const char* gone;  // a tag of the source the new file does not have
  } cases[] = {
      {"TIFF Exif IFD pointing to IFD0", "camera.tif", std::string("\x69\x87\x04\0\x01\0\0\0", 8),
       8, {8, 0, 0, 0}, "ExifIFD:DateTimeOriginal"},
      {"TIFF Make of a count past the end", "camera.tif", std::string("\x0f\x01\x02\0", 4), 4,
       {0xFF, 0xFF, 0xFF, 0xFF}, "IFD0:Make"},
      {"DNG GPS IFD past the end", "camera.dng", std::string("\x25\x88\x04\0\x01\0\0\0", 8), 8,
       {0xF0, 0xFF, 0xFF, 0xFF}, "GPS:GPSLatitude"},
      {"HEIC Exif offset header past the item", "camera.heic", std::string("\0\0\0\x06" "Exif", 8),
       0, {0xFF, 0xFF, 0xFF, 0}, "IFD0:Make"},
      {"WebP EXIF with IFD0 past the end", "camera.webp", "EXIF", 12, {0xFF, 0xFF, 0xFF, 0},
       "IFD0:Make"},
      {"JPEG XL Exif with an IFD0 count past the end", "camera.jxl",
       std::string("Exif\0\0\0\0MM\0*", 12), 16, {0xFF, 0xFF}, "IFD0:Make"},
      {"PSD EXIF resource past its section", "camera.psd", "8BIM\x04\x22", 8,
       {0x7F, 0xFF, 0xFF, 0xFF}, "IFD0:Make"},
      {"AVIF XMP that is not XML", "camera.avif", "<x:xmpmeta", 9, {'!'},
       "XMP-photoshop:City"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = fixtures::read_file(data + c.source);
    const Bytes find(c.find.begin(), c.find.end());
    const auto at = std::search(file.begin(), file.end(), find.begin(), find.end());
    ASSERT_NE(at, file.end());
    std::copy(c.put.begin(), c.put.end(), at + static_cast<std::ptrdiff_t>(c.skip));
    Picture picture;
    std::string reason;
    ASSERT_TRUE(load_picture_data(file, picture, &reason)) << reason;
    const std::string out = dir.file("hostile.jpg");
    ASSERT_EQ(save_jpeg_with_metadata(picture, MetadataChoice::Keep, out), 0);
    const Tags tags = exiftool_tags(out);
    EXPECT_EQ(complaints(tags), "");
    EXPECT_EQ(tag(tags, c.gone), "");
    EXPECT_EQ(readers::read_jpeg(out).width, picture.width);
  }
}

// A raw file with no TIFF structure to walk gives what LibRaw knows of its camera, as an EXIF
// block that reaches the new file; here a headerless Kodak DC20 file, known by its size.
TEST(Metadata, RawWithoutTiffStructureGivesLibRawsCameraData) {
  TempDir dir;
  Bytes file(62464);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>((i * 7 + 13) % 251);
  Picture picture;
  std::string reason;
  ASSERT_TRUE(load_picture_data(file, picture, &reason)) << reason;
  ASSERT_FALSE(picture.metadata.exif.empty());
  const std::string out = dir.file("dc20.jpg");
  ASSERT_EQ(save_jpeg_with_metadata(picture, MetadataChoice::NoLocation, out), 0);
  const Tags tags = exiftool_tags(out);
  EXPECT_EQ(complaints(tags), "");
  EXPECT_EQ(tag(tags, "IFD0:Make"), "Kodak");
  EXPECT_EQ(tag(tags, "IFD0:Model"), "DC20");
  EXPECT_EQ(tag(tags, "ExifIFD:ExifImageWidth"), std::to_string(picture.width));
}
