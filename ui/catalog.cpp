// Message catalogs: Qt translator files (.qm, compiled by lrelease -idbased from our .ts
// sources) stored as catalogs/<language>/<name> beside the program. Read here without Qt,
// so that the command line can speak the user's language without loading it: the file is
// a 16-byte magic, then sections (tag byte, 32-bit big-endian length, body); the messages
// section is a run of records (tag byte, then for most tags a length and that many bytes),
// each message ending with an end tag. An id-based message keeps its ID as its source text
// and its translation as UTF-16BE.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/program_folder.h"
#include "ui/strings.h"

struct Catalog {
  std::string language;  // the catalogs/ folder it came from
  // Node-based, so the texts handed out stay where they are until the catalog closes.
  std::map<int32_t, std::string> texts;
};

namespace {

std::string& directory_setting() {
  static std::string directory;
  return directory;
}

const char* getenv_nonempty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// "de_DE.UTF-8@euro" -> "de_DE", "de"; "C" and "POSIX" -> nothing.
void add_candidates(std::string_view language, std::vector<std::string>* out) {
  std::string_view name = language.substr(0, language.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return;
  // Nothing that could leave the catalog folder.
  if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != name.npos) {
    return;
  }
  out->emplace_back(name);
  std::size_t separator = name.find('_');
  if (separator != std::string_view::npos && separator > 0) {
    out->emplace_back(name.substr(0, separator));
  }
}

void add_list(std::string_view list, std::vector<std::string>* out) {
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    add_candidates(list.substr(0, colon), out);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

constexpr std::array<uint8_t, 16> kCatalogMagic = {0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95,
                                                   0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd};
constexpr uint8_t kSectionMessages = 0x69;
constexpr std::size_t kMaxCatalogBytes = 16u << 20;

enum class Record : uint8_t {
  End = 1,
  SourceText16 = 2,
  Translation = 3,
  Context16 = 4,
  Obsolete1 = 5,
  SourceText = 6,
  Context = 7,
  Comment = 8,
  Obsolete2 = 9,
};

// Reads big-endian numbers and length-prefixed fields; any read past the end fails.
struct Reader {
  std::span<const uint8_t> data;
  std::size_t at = 0;

  bool u8(uint8_t* out) {
    if (at >= data.size()) return false;
    *out = data[at++];
    return true;
  }
  bool u32(uint32_t* out) {
    if (data.size() - at < 4) return false;
    *out = uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
           uint32_t{data[at + 3]};
    at += 4;
    return true;
  }
  bool bytes(uint32_t length, std::span<const uint8_t>* out) {
    if (data.size() - at < length) return false;
    *out = data.subspan(at, length);
    at += length;
    return true;
  }
};

void append_utf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xc0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// UTF-16BE to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16be_to_utf8(std::span<const uint8_t> text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    char32_t unit = static_cast<char32_t>(text[i] << 8 | text[i + 1]);
    if (unit >= 0xd800 && unit < 0xdc00 && i + 3 < text.size()) {
      const char32_t low = static_cast<char32_t>(text[i + 2] << 8 | text[i + 3]);
      if (low >= 0xdc00 && low < 0xe000) {
        append_utf8(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00), &out);
        i += 2;
        continue;
      }
    }
    append_utf8(unit >= 0xd800 && unit < 0xe000 ? 0xfffd : unit, &out);
  }
  return out;
}

// "1013" -> 1013; anything but a plain decimal number in range is no ID.
bool parse_id(std::span<const uint8_t> text, int32_t* id) {
  if (text.empty() || text.size() > 10) return false;
  int64_t value = 0;
  for (uint8_t c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return false;
  *id = static_cast<int32_t>(value);
  return true;
}

// The messages section: ID -> first translation. False when a record is cut off or unknown.
bool read_messages(std::span<const uint8_t> section, std::map<int32_t, std::string>* texts) {
  Reader reader{section};
  std::span<const uint8_t> source;
  std::span<const uint8_t> translation;
  bool has_translation = false;
  while (reader.at < section.size()) {
    uint8_t tag = 0;
    uint32_t length = 0;
    std::span<const uint8_t> field;
    if (!reader.u8(&tag)) return false;
    switch (static_cast<Record>(tag)) {
      case Record::End: {
        int32_t id = 0;
        if (has_translation && parse_id(source, &id)) {
          texts->try_emplace(id, utf16be_to_utf8(translation));
        }
        source = {};
        has_translation = false;
        break;
      }
      case Record::Translation:
        if (!reader.u32(&length)) return false;
        if (length == 0xffffffffu) break;  // no translation
        if (length % 2 != 0 || !reader.bytes(length, &field)) return false;
        // Plural forms follow as further translations; the first is the text.
        if (!has_translation) translation = field;
        has_translation = true;
        break;
      case Record::Obsolete1:
        if (!reader.u32(&length)) return false;
        break;
      case Record::SourceText:
        if (!reader.u32(&length) || !reader.bytes(length, &source)) return false;
        break;
      case Record::SourceText16:
      case Record::Context16:
      case Record::Context:
      case Record::Comment:
        if (!reader.u32(&length) || !reader.bytes(length, &field)) return false;
        break;
      case Record::Obsolete2:
        break;
      default:
        return false;
    }
  }
  return true;
}

// The texts of a whole catalog file; false when it is not one.
bool read_catalog(std::span<const uint8_t> file, std::map<int32_t, std::string>* texts) {
  if (file.size() < kCatalogMagic.size() ||
      !std::equal(kCatalogMagic.begin(), kCatalogMagic.end(), file.begin())) {
    return false;
  }
  Reader reader{file, kCatalogMagic.size()};
  bool has_messages = false;
  while (reader.at < file.size()) {
    uint8_t tag = 0;
    uint32_t length = 0;
    std::span<const uint8_t> body;
    if (!reader.u8(&tag) || !reader.u32(&length) || !reader.bytes(length, &body)) return false;
    if (tag == kSectionMessages) {
      if (!read_messages(body, texts)) return false;
      has_messages = true;
    }
  }
  return has_messages;
}

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxCatalogBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->resize(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(out->size()));
  return static_cast<std::size_t>(in.gcount()) == out->size();
}

bool is_c_locale(std::string_view locale) {
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  return name == "C" || name == "POSIX";
}

// As gettext does: LANGUAGE first, then the message locale, and an explicit "C" or "POSIX"
// locale means untranslated whatever LANGUAGE says.
std::vector<std::string> user_languages() {
  std::vector<std::string> languages;
  const char* locale = getenv_nonempty("LC_ALL");
  if (locale == nullptr) locale = getenv_nonempty("LC_MESSAGES");
  if (locale == nullptr) locale = getenv_nonempty("LANG");
  if (locale != nullptr && is_c_locale(locale)) return languages;
  if (const char* list = getenv_nonempty("LANGUAGE")) add_list(list, &languages);
  if (locale != nullptr) add_candidates(locale, &languages);
  return languages;
}

}  // namespace

void set_catalog_directory(const char* directory) {
  directory_setting() = directory != nullptr ? directory : "";
}

const char* catalog_directory() {
  if (directory_setting().empty()) directory_setting() = program_directory();
  return directory_setting().c_str();
}

Catalog* OpenCatalog(std::optional<std::string_view> locale, const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::vector<std::string> languages;
  if (!locale) {
    languages = user_languages();
  } else {
    add_list(*locale, &languages);
  }
  const std::filesystem::path base = std::filesystem::path(catalog_directory()) / "catalogs";
  for (const std::string& language : languages) {
    const std::filesystem::path file = base / language / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) continue;
    std::vector<uint8_t> bytes;
    auto catalog = std::make_unique<Catalog>();
    if (read_file(file, &bytes) && read_catalog(bytes, &catalog->texts)) {
      catalog->language = language;
      return catalog.release();
    }
  }
  return nullptr;
}

const char* GetCatalogStr(const Catalog* catalog, int32_t id, const char* default_text) {
  if (catalog == nullptr) return default_text;
  const auto found = catalog->texts.find(id);
  if (found == catalog->texts.end() || found->second.empty()) return default_text;
  return found->second.c_str();
}

const char* catalog_language(const Catalog* catalog) {
  return catalog == nullptr ? "" : catalog->language.c_str();
}

void CloseCatalog(Catalog* catalog) { std::unique_ptr<Catalog> closing(catalog); }
