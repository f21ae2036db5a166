// Message catalogs: Qt translator files (.qm, compiled by lrelease -idbased from our .ts
// sources) stored as catalogs/<language>/<name> beside the program. The numeric ID is the
// message's id, so a lookup is a translation of the ID's decimal text.
#include <QString>
#include <QTranslator>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "picture/program_folder.h"
#include "ui/strings.h"

struct Catalog {
  std::string language;  // the catalogs/ folder it came from
  QTranslator translator;
  // Node-based, so the texts handed out stay where they are until the catalog closes.
  mutable std::map<int32_t, std::string> texts;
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
    auto catalog = std::make_unique<Catalog>();
    if (catalog->translator.load(QString::fromStdString(file.string()))) {
      catalog->language = language;
      return catalog.release();
    }
  }
  return nullptr;
}

const char* GetCatalogStr(const Catalog* catalog, int32_t id, const char* default_text) {
  if (catalog == nullptr) return default_text;
  auto found = catalog->texts.find(id);
  if (found != catalog->texts.end()) return found->second.c_str();
  const std::string key = std::to_string(id);
  const QString text = catalog->translator.translate("", key.c_str());
  if (text.isEmpty()) return default_text;
  return catalog->texts.emplace(id, text.toStdString()).first->second.c_str();
}

const char* catalog_language(const Catalog* catalog) {
  return catalog == nullptr ? "" : catalog->language.c_str();
}

void CloseCatalog(Catalog* catalog) { std::unique_ptr<Catalog> closing(catalog); }
