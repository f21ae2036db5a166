// The catalog reader against the catalogs lrelease compiles: every message of our German
// source comes back with its text, and files that are not whole catalogs open none.
#include <QFile>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ui/strings.h"

namespace {

// Checks OpenCatalog and GetCatalogStr from two sides: the compiled German catalog is compared
// message by message with the .ts source, and hand-assembled byte images probe unusual and broken
// records. Those images go from message through catalog_with into a CatalogFile, which writes them
// to a temporary folder and points the process-wide catalog directory there. Because that setting
// is shared, a CatalogFile has to exist before OpenCatalog is called, and tests that want the
// built catalog first reset the setting with nullptr.
std::map<int32_t, std::string> ts_translations(const QString& path) {
  std::map<int32_t, std::string> texts;
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  QXmlStreamReader xml(&file);
  // Carries the ID from a message element to the translation element nested inside it.
  int32_t id = -1;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == u"message") id = xml.attributes().value(QStringLiteral("id")).toInt();
    // readElementText reports child elements as an error by default, so a translation split into
    // plural forms would fail the hasError check below.
    if (xml.name() == u"translation") texts[id] = xml.readElementText().toStdString();
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  return texts;
}

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A catalog folder of its own: <dir>/catalogs/de/Picarello.catalog holding the given bytes.
class CatalogFile {
 public:
  // The process ID keeps parallel test runs apart, and the counter keeps apart the folders made
  // within one run.
  explicit CatalogFile(const std::vector<uint8_t>& bytes)
      : dir_(std::filesystem::temp_directory_path() /
             ("picarello-catalog-" + std::to_string(::getpid()) + "-" + std::to_string(count_++))) {
    std::filesystem::create_directories(dir_ / "catalogs/de");
    // The stream closes when the constructor returns, so the bytes are written out before a test
    // can open the catalog.
    std::ofstream out(dir_ / "catalogs/de/Picarello.catalog", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    set_catalog_directory(dir_.c_str());
  }
  // Resets the setting before removing the folder, so it never names a folder that is gone.
  ~CatalogFile() {
    set_catalog_directory(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // A copy would remove the same folder a second time and reset the directory while the other
  // object still needs it.
  CatalogFile(const CatalogFile&) = delete;
  CatalogFile& operator=(const CatalogFile&) = delete;

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
};

// Must equal kCatalogMagic in ui/catalog.cpp, which is local to that file. With a difference, the
// broken-file cases would be refused for their magic and prove nothing else.
const std::vector<uint8_t> kMagic = {0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95,
                                     0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd};

// Most significant byte first, as Reader::u32 expects: 0x102 is written as 00 00 01 02.
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// One messages section holding the given records.
std::vector<uint8_t> catalog_with(const std::vector<uint8_t>& records) {
  std::vector<uint8_t> out = kMagic;
  // The tag read_catalog takes for the messages section; sections with other tags are skipped.
  out.push_back(0x69);
  put32(&out, static_cast<uint32_t>(records.size()));
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

// Writes translation, ID as decimal text, then the end tag. The reader stores the pair only at the
// end tag, so the ID may follow the translation. An ID of one digit with four bytes of text gives
// 1+4+4 + 1+4+1 + 1 = 16 bytes.
std::vector<uint8_t> message(const std::string& id, const std::vector<uint8_t>& utf16be) {
  std::vector<uint8_t> out = {3};
  put32(&out, static_cast<uint32_t>(utf16be.size()));
  out.insert(out.end(), utf16be.begin(), utf16be.end());
  out.push_back(6);
  put32(&out, static_cast<uint32_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(1);
  return out;
}

TEST(CatalogReader, EveryGermanMessageComesBackWithItsText) {
  const std::map<int32_t, std::string> expected =
      ts_translations(QStringLiteral(PICARELLO_SOURCE_DIR "/catalogs/de.ts"));
  // Keeps the loop below from passing on an empty or barely read source file.
  ASSERT_GE(expected.size(), 25u);
  set_catalog_directory(nullptr);
  Catalog* catalog = OpenCatalog("de", CatName);
  ASSERT_NE(catalog, nullptr) << "no catalogs/de/" << CatName << " in " << catalog_directory();
  for (const auto& [id, text] : expected) {
    EXPECT_EQ(GetCatalogStr(catalog, id, "(missing)"), text) << "ID " << id;
  }
  EXPECT_STREQ(GetCatalogStr(catalog, 999, "default"), "default");
  CloseCatalog(catalog);
}

TEST(CatalogReader, TextsBeyondTheBasicPlaneAndPluralsAreRead) {
  // U+1D11E as a surrogate pair, then "x"; a second translation (a plural form) is ignored;
  // a lone surrogate becomes U+FFFD.
  std::vector<uint8_t> records = message("7", {0xd8, 0x34, 0xdd, 0x1e, 0x00, 0x78});
  // The offset skips the first translation record (tag, four length bytes, six text bytes), so the
  // second lands at index 11, just before the ID record.
  records.insert(records.begin() + 1 + 4 + 6, {3, 0, 0, 0, 2, 0x00, 0x79});
  const std::vector<uint8_t> lone = message("8", {0xdc, 0x00, 0x00, 0x41});
  records.insert(records.end(), lone.begin(), lone.end());
  const CatalogFile file(catalog_with(records));
  Catalog* catalog = OpenCatalog("de", CatName);
  ASSERT_NE(catalog, nullptr);
  // D834 DD1E combines to 0x10000 + (0x34 << 10) + 0x11E = 0x1D11E, four bytes in UTF-8.
  EXPECT_STREQ(GetCatalogStr(catalog, 7, ""), "\xf0\x9d\x84\x9ex");
  // The literal is split because A is a hex digit and would otherwise be read as part of the \xbd
  // escape.
  EXPECT_STREQ(GetCatalogStr(catalog, 8, ""), "\xef\xbf\xbd" "A");
  CloseCatalog(catalog);
}

TEST(CatalogReader, FilesThatAreNotWholeCatalogsOpenNone) {
  set_catalog_directory(nullptr);
  const std::vector<uint8_t> real =
      file_bytes(std::filesystem::path(catalog_directory()) / "catalogs/de" / CatName);
  // The slices below reach up to 19 bytes into the file, so it has to be longer than that.
  ASSERT_GT(real.size(), 100u);
  const std::vector<uint8_t> good_message = message("1013", {0x00, 0x55});
  // Puts the tag in front of a valid message, so the tag alone decides the outcome.
  auto with_tag = [&](uint8_t tag) {
    std::vector<uint8_t> records = good_message;
    records.insert(records.begin(), tag);
    return catalog_with(records);
  };
  std::vector<uint8_t> long_section = catalog_with(good_message);
  // Bytes 0 to 15 are the magic, 16 is the section tag and 17 to 20 the length, so index 20 is its
  // lowest byte. The 17 bytes of records become a claim of 18.
  long_section[20] += 1;  // the section claims one byte more than the file has
  // "Magic only" passes the magic check but has no messages section. The odd-length translation
  // has all its three bytes present, so only the parity test refuses it; the over-long one claims
  // 0x1000 bytes where two follow.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"magic only", kMagic},
      {"wrong magic", std::vector<uint8_t>(real.size(), 0x3c)},
      {"cut inside the magic", {real.begin(), real.begin() + 10}},
      {"cut inside a section header", {real.begin(), real.begin() + 19}},
      {"cut in the middle", {real.begin(), real.begin() + static_cast<long>(real.size() / 2)}},
      {"section longer than the file", long_section},
      {"unknown record", with_tag(0x42)},
      {"translation of odd length",
       catalog_with({3, 0, 0, 0, 3, 0, 0x55, 0, 6, 0, 0, 0, 1, '1', 1})},
      {"translation longer than the section", catalog_with({3, 0, 0, 0x10, 0, 0, 0x55})},
  };
  for (const auto& [name, bytes] : cases) {
    const CatalogFile file(bytes);
    Catalog* catalog = OpenCatalog("de", CatName);
    EXPECT_EQ(catalog, nullptr) << name;
    // Closing null does nothing; a catalog opened by mistake is still freed.
    CloseCatalog(catalog);
  }
}

}  // namespace
