// load: the record changes only on success, the source is always 24-bit, the colour table is
// the record's own copy, and a failure leaves a reason.
#include <QImage>

#include "fixtures.h"
#include "picture/picture.h"
#include "reference.h"

using namespace fixtures;

namespace {

// The names passed here often have no suffix, so the format must be given by hand, as QImage would
// otherwise choose it from the suffix. A failed save is recorded as a test failure, but the path
// still comes back, because an ASSERT cannot be used in a function that returns a value.
std::string saved(const TempDir& dir, const std::string& name, const QImage& image, const char* format) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(image.save(QString::fromStdString(path), format));
  return path;
}

QImage image_7x5(QImage::Format format) {
  // The pixels are set in a true-colour image and converted only at the end, since setPixel on an
  // indexed image takes a palette index, not a colour.
  QImage image(kW, kH, QImage::Format_RGB888);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const Rgb p = pixel(x, y);
      image.setPixel(static_cast<int>(x), static_cast<int>(y), qRgb(p.r, p.g, p.b));
    }
  return image.convertToFormat(format);
}

class Load : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // The record and the screen are globals that outlive a test, so they are cleared on both sides:
  // before, against what an earlier test left, and after, so that no bitmap stays behind.
  static void reset() {
    pic.bitmap.reset();
    pic.width = pic.height = 0;
    pic.cregs.clear();
    screen = nullptr;
  }
  TempDir dir;
};

}  // namespace

TEST_F(Load, AnEmptyNameDoesNothingAtAll) {
  pic.width = 12;
  pic.height = 34;
  pic.cregs = {1, 2, 3};
  load("");
  EXPECT_FALSE(pic.bitmap);
  EXPECT_EQ(pic.width, 12u);
  EXPECT_EQ(pic.height, 34u);
  EXPECT_EQ(pic.cregs, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(screen, nullptr) << "not even the screen is locked";
}

TEST_F(Load, APictureBecomesThe24BitSource) {
  load(saved(dir, "photo", image_7x5(QImage::Format_RGB888), "png").c_str());
  ASSERT_TRUE(pic.bitmap) << load_reason();
  EXPECT_EQ(load_reason(), "");
  EXPECT_EQ(pic.width, kW);
  EXPECT_EQ(pic.height, kH);
  EXPECT_EQ(GetBitMapAttr(pic.bitmap.get(), BMA_DEPTH), 24u);
  EXPECT_EQ(describe(pixels_of(*pic.bitmap)), describe(picture_7x5()));
  EXPECT_TRUE(pic.cregs.empty());
  EXPECT_EQ(screen, LockPubScreen(nullptr));
}

TEST_F(Load, APalettePictureIsStoredIn24BitsWithItsColourTable) {
  const QImage indexed = image_7x5(QImage::Format_Indexed8);
  load(saved(dir, "palette", indexed, "bmp").c_str());
  ASSERT_TRUE(pic.bitmap) << load_reason();
  EXPECT_EQ(GetBitMapAttr(pic.bitmap.get(), BMA_DEPTH), 24u);
  EXPECT_EQ(pic.bitmap->format, PixelFormat::R8G8B8);
  EXPECT_EQ(describe(pixels_of(*pic.bitmap)), describe(picture_7x5()));
  // Three entries for each colour, red, green and blue. This is an ASSERT because the loop below
  // indexes up to colorCount * 3 - 1.
  ASSERT_EQ(pic.cregs.size(), static_cast<std::size_t>(indexed.colorCount()) * 3);
  for (int i = 0; i < indexed.colorCount(); ++i) {
    const QRgb c = indexed.color(i);
    // The multiplication repeats the 8-bit component in all four bytes of the entry: 0x80 becomes
    // 0x80808080, and 255 becomes 0xFFFFFFFF.
    EXPECT_EQ(pic.cregs[i * 3], static_cast<uint32_t>(qRed(c)) * 0x01010101u);
    EXPECT_EQ(pic.cregs[i * 3 + 1], static_cast<uint32_t>(qGreen(c)) * 0x01010101u);
    EXPECT_EQ(pic.cregs[i * 3 + 2], static_cast<uint32_t>(qBlue(c)) * 0x01010101u);
  }
}

TEST_F(Load, AFailedLoadLeavesTheRecordAsItWasAndSaysWhy) {
  // An indexed picture comes first so that the colour table is not empty; after a true-colour one,
  // a failure that cleared the table would go unnoticed.
  load(saved(dir, "first", image_7x5(QImage::Format_Indexed8), "bmp").c_str());
  ASSERT_TRUE(pic.bitmap);
  const std::vector<uint32_t> cregs = pic.cregs;
  pic.bitmap.reset();  // as the event loop does before each load

  const std::string text = dir.file("notes.txt");
  write_file(text, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
  std::vector<uint8_t> cut_png = read_file(saved(dir, "whole.png", image_7x5(QImage::Format_RGB888), "png"));
  // Half the file still holds the PNG signature, so it is recognised as a picture and fails in its
  // data, not as an unknown kind.
  cut_png.resize(cut_png.size() / 2);
  write_file(dir.file("cut.png"), cut_png);
  struct {
    std::string path;
    const char* reason;
  } const table[] = {
      {dir.file("missing.png"), "cannot read file: No such file or directory"},
      {text, "not a picture file"},
      {dir.file("cut.png"), "damaged data: file ends early"},
  };
  // Nothing is reset between the rows, so each failure must also leave the record fit for the next
  // comparison.
  for (const auto& row : table) {
    SCOPED_TRACE(row.path);
    load(row.path.c_str());
    EXPECT_FALSE(pic.bitmap);
    EXPECT_EQ(load_reason(), row.reason);
    EXPECT_EQ(pic.width, kW);
    EXPECT_EQ(pic.height, kH);
    EXPECT_EQ(pic.cregs, cregs);
  }
}

TEST_F(Load, ASecondPictureReplacesTheFirstOnlyWhenItLoads) {
  load(saved(dir, "a", image_7x5(QImage::Format_RGB888), "png").c_str());
  ASSERT_TRUE(pic.bitmap);
  pic.bitmap.reset();
  // By default scaled ignores the aspect ratio, so the result is exactly 20 by 3 and differs from
  // the first picture in both dimensions.
  const QImage wide = image_7x5(QImage::Format_RGB888).scaled(20, 3);
  load(saved(dir, "b", wide, "jpeg").c_str());
  ASSERT_TRUE(pic.bitmap) << load_reason();
  // Only the size is compared here, since JPEG is lossy and the pixels need not come back the
  // same.
  EXPECT_EQ(pic.width, 20u);
  EXPECT_EQ(pic.height, 3u);
  EXPECT_EQ(GetBitMapAttr(pic.bitmap.get(), BMA_HEIGHT), 3u);
}

// Our own decoders look at a stop request as they go, as libpng and libjpeg do: a large
// file need not be read to its end before a Ctrl-C is heard. Each is a good file that
// decodes when no stop is asked for.
TEST(OwnDecoders, AStopRequestEndsThemBetweenRows) {
  const std::pair<const char*, const char*> files[] = {
      {"tga", "grey8.tga"}, {"tga", "mapped8-rle.tga"}, {"pcx", "ega-2-planes-padded.pcx"},
      {"qoi", "rgb-noise.qoi"}, {"psd", "bitmap-raw.psd"}, {"psd", "cmyk.psd"}};
  for (const auto& [folder, name] : files) {
    SCOPED_TRACE(name);
    expect_a_stop_ends_it(reference(folder, name).file);
  }
}
