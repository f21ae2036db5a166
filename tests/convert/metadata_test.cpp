// Camera data through a conversion: the blocks found in a source file, made true for the new
// file by the choice, written by the JPEG and PNG writers, and read back by tools nobody here
// wrote (exiftool, libexiv2), with hostile blocks that must cost only the metadata.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "convert/jpeg_writer.h"
#include "convert/metadata_write.h"
#include "convert/png_writer.h"
#include "fixtures.h"
#include "picture/metadata.h"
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
  const QJsonObject object = doc.array().at(0).toObject();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QJsonValue v = it.value();
    tags[it.key().toStdString()] = v.isString() ? v.toString().toStdString()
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

// What exiftool found wrong, if anything.
std::string complaints(const Tags& tags) {
  std::string out;
  for (const auto& [key, value] : tags) {
    if (key.find(":Warning") != std::string::npos || key.find(":Error") != std::string::npos ||
        key == "exiftool:Output")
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
      "-XMP-exif:GPSLatitude=48.137 -XMP-tiff:Orientation=6 '-ThumbnailImage<=" + thumb + "'",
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
  EXPECT_TRUE(std::memcmp(m.exif.data(), "II*\0", 4) == 0 || std::memcmp(m.exif.data(), "MM\0*", 4) == 0);
  EXPECT_NE(m.xmp.find("Munich"), std::string::npos);
  // The source's own reading, for the table below to contrast with.
  const Tags source = exiftool_tags(dir.file("camera.jpg"));
  EXPECT_EQ(tag(source, "IFD0:Orientation"), "6");
  EXPECT_TRUE(has_tag(source, "ThumbnailImage"));
  EXPECT_TRUE(has_tag(source, "GPSLatitude"));
}

// Each choice, into JPEG and PNG, read back by exiftool and by libexiv2.
TEST(Metadata, ChoicesWrittenAreReadBackTrue) {
  TempDir dir;
  const Metadata source = source_metadata(camera_jpeg(dir));
  ASSERT_FALSE(source.exif.empty());
  struct Case {
    MetadataChoice choice;
    bool kept;      // date, camera, description
    bool located;   // GPS and the place
  };
  const Case cases[] = {{MetadataChoice::NoLocation, true, false},
                        {MetadataChoice::Keep, true, true},
                        {MetadataChoice::Strip, false, false}};
  BitMapPtr picture = fixtures::rgb_picture(21, 15);
  for (const Case& c : cases) {
    const Metadata made = metadata_for_new_file(source, c.choice, 21, 15);
    EXPECT_EQ(made.empty(), !c.kept);
    for (const char* ext : {"jpg", "png"}) {
      SCOPED_TRACE(std::string(ext) + " choice " + std::to_string(static_cast<int>(c.choice)));
      const std::string out = dir.file(std::string("out.") + ext);
      const int32_t rc = ext[0] == 'j'
                             ? save_bitmap_as_jpg(out.c_str(), picture.get(), 21, nullptr, 80, 0, nullptr, &made)
                             : save_bitmap_as_png(out.c_str(), picture.get(), 21, nullptr, {}, &made);
      ASSERT_EQ(rc, 0);
      const Tags tags = exiftool_tags(out);
      EXPECT_EQ(complaints(tags), "");
      EXPECT_EQ(tag(tags, "IFD0:Make"), c.kept ? "Acme" : "");
      EXPECT_EQ(tag(tags, "IFD0:Model"), c.kept ? "Model 7" : "");
      EXPECT_EQ(tag(tags, "ExifIFD:DateTimeOriginal"), c.kept ? "2024:05:06 07:08:09" : "");
      EXPECT_EQ(tag(tags, "XMP-dc:Description"), c.kept ? "The square" : "");
      EXPECT_EQ(tag(tags, "IFD0:Orientation"), c.kept ? "1" : "");
      EXPECT_EQ(tag(tags, "XMP-tiff:Orientation"), c.kept ? "1" : "");
      EXPECT_EQ(tag(tags, "ExifIFD:ExifImageWidth"), c.kept ? "21" : "");
      EXPECT_EQ(tag(tags, "ExifIFD:ExifImageHeight"), c.kept ? "15" : "");
      EXPECT_EQ(tag(tags, "ExifIFD:ColorSpace"), c.kept ? "1" : "");
      EXPECT_FALSE(has_tag(tags, "ThumbnailImage"));
      EXPECT_FALSE(has_tag(tags, "ThumbnailOffset"));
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
      EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude")) != exif.end(), c.located);
      EXPECT_EQ(image->xmpData().findKey(Exiv2::XmpKey("Xmp.photoshop.City")) != image->xmpData().end(),
                c.located);

      // And the pixels still read as the picture.
      const readers::Pixels px = ext[0] == 'j' ? readers::read_jpeg(out) : readers::read_png(out);
      EXPECT_TRUE(px.ok);
      EXPECT_EQ(px.width, 21u);
      // Our own loader takes the blocks back into the record.
      Picture loaded;
      std::string reason;
      ASSERT_TRUE(load_picture(out.c_str(), loaded, &reason)) << reason;
      EXPECT_EQ(loaded.metadata.exif, made.exif);
      EXPECT_EQ(loaded.metadata.xmp, made.xmp);
    }
  }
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
