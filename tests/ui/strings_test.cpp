// Texts and catalogs: the built-in defaults, the German catalog the build makes, and small
// test catalogs, chosen through the user's locale variables.
#include "ui/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "ui/menu.h"

namespace {

// Checks how the program's texts follow the user's locale: load_strings fills the STR_ texts and
// the menu labels from a catalog, unload_strings brings the English defaults back, and OpenCatalog
// picks a language from four environment variables. The environment, the catalog directory and the
// loaded texts are all process-wide, so StringsTest clears the first two before a test and
// restores or resets all three afterwards. A test therefore sets its variables, and its catalog
// folder if it needs one, before it calls load_strings.
const char* const kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

class StringsTest : public ::testing::Test {
 protected:
  // Starts without any of the four variables, so the locale of the machine running the tests has
  // no influence.
  void SetUp() override {
    for (const char* name : kLocaleVariables) {
      const char* value = std::getenv(name);
      // Copies the value, because the pointer from getenv need not survive the unsetenv below.
      // nullopt records a variable that was unset, which differs from one set to an empty string.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    set_catalog_directory(nullptr);
  }
  // Also runs after tests that never loaded any strings, so unload_strings has to cope with that.
  void TearDown() override {
    unload_strings();
    set_catalog_directory(nullptr);
    // Variables that were unset at the start are removed again rather than set to an empty value.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // Call it while the catalog directory is still the default, because the folder is built from the
  // current setting; a second call would look beneath the first test catalog. A failed ASSERT
  // leaves only this helper, so the calling test would go on with the default directory.
  static void use_test_catalog(const char* name) {
    const std::string folder = std::string(catalog_directory()) + "/test-catalogs/" + name;
    ASSERT_TRUE(std::filesystem::exists(folder + "/catalogs/de/Picarello.catalog")) << folder;
    set_catalog_directory(folder.c_str());
  }
  static std::vector<std::string> menu_labels() {
    std::vector<std::string> labels;
    // Covers the labelled rows in table order: two titles, three items and three sub-items. A new
    // menu row changes this count and kStoredMenuLabels together.
    for (int row = 0; row < 8; ++row) labels.emplace_back(Converter_menu[row].nm_Label);
    return labels;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::vector<std::string> kStoredMenuLabels = {"Project",       "About...",      "Quit",
                                                    "Options",       "Scale quality", "Poor",
                                                    "Good (Photos)", "Good (Figures)"};

TEST_F(StringsTest, WithoutCatalogEveryTextIsTheEnglishDefault) {
  // An explicit C locale gives user_languages nothing to try, so no catalog is opened.
  setenv("LANG", "C", 1);
  load_strings();
  EXPECT_EQ(cat, nullptr);
  EXPECT_STREQ(STR_TX_OBJ_MAI, "_Main");
  EXPECT_STREQ(STR_TX_OBJ_OPT, "_Options");
  EXPECT_STREQ(STR_TX_OBJ_CON, "_Convert");
  EXPECT_STREQ(STR_TX_OBJ_PRE, "Preview");
  EXPECT_STREQ(STR_TX_OBJ_PF, "Path & Format");
  EXPECT_STREQ(STR_TX_OBJ_SOU, "Source:");
  EXPECT_STREQ(STR_TX_OBJ_DES, "Destination:");
  EXPECT_STREQ(STR_TX_OBJ_DESF, "Destination Format:");
  EXPECT_STREQ(STR_TX_OBJ_JPG, "JPEG, WebP, AVIF and JPEG XL settings");
  EXPECT_STREQ(STR_TX_OBJ_QUA, "Quality:");
  EXPECT_STREQ(STR_TX_OBJ_SMO, "Smooth:");
  EXPECT_STREQ(STR_TX_OBJ_DIM, "Dimensions:");
  EXPECT_STREQ(STR_TX_REQ_FINISH, "Finished");
  EXPECT_STREQ(STR_TX_REQ_PATH, "No save path");
  EXPECT_STREQ(STR_TX_REQ_OVER, "Should I overwrite the current file?");
  EXPECT_STREQ(STR_TX_REQ_YN, "_Yes|_No");
  EXPECT_STREQ(STR_TX_REQ_FILE, "Select Filename");
  EXPECT_STREQ(STR_TX_REQ_SAVE_ERR, "Cannot write %s:\n%s");
  EXPECT_STREQ(STR_TX_REQ_LOAD_ERR, "Cannot load %s:\n%s");
  EXPECT_STREQ(STR_TX_REQ_FOLDER, "%s is a folder");
  // Compares pointers, not characters: without a catalog the current text is the default itself.
  EXPECT_EQ(STR_TX_REQ_SCALE_ERR, C_STR_TX_REQ_SCALE_ERR);
  EXPECT_EQ(menu_labels(), kStoredMenuLabels);
}

TEST_F(StringsTest, GermanCatalogOfTheBuildChangesEveryText) {
  setenv("LANG", "de_DE.UTF-8", 1);
  load_strings();
  ASSERT_NE(cat, nullptr);
  // Holds the addresses of the text pointers, so the loop below reads whatever they point to at
  // that moment.
  const char* const* defaults[] = {
      &C_STR_TX_OBJ_MAI,       &C_STR_TX_OBJ_OPT,     &C_STR_TX_OBJ_CON,
      &C_STR_TX_OBJ_PRE,       &C_STR_TX_OBJ_PF,      &C_STR_TX_OBJ_SOU,
      &C_STR_TX_OBJ_DES,       &C_STR_TX_OBJ_DESF,    &C_STR_TX_OBJ_JPG,
      &C_STR_TX_OBJ_QUA,       &C_STR_TX_OBJ_SMO,     &C_STR_TX_OBJ_DIM,
      &C_STR_TX_REQ_FINISH,    &C_STR_TX_REQ_PATH,    &C_STR_TX_REQ_OVER,
      &C_STR_TX_REQ_YN,        &C_STR_TX_REQ_FILE,    &C_STR_TX_REQ_SAVE_ERR,
      &C_STR_TX_REQ_SCALE_ERR, &C_STR_TX_REQ_LOAD_ERR,
      &C_STR_TX_REQ_EXISTS, &C_STR_TX_WHY_NO_FOLDER, &C_STR_TX_WHY_NOT_FOLDER,
      &C_STR_TX_WHY_SIZE, &C_STR_TX_WHY_DENIED, &C_STR_TX_WHY_READ_ONLY, &C_STR_TX_WHY_FULL,
      &C_STR_TX_WHY_MEMORY, &C_STR_TX_WHY_TOO_LARGE, &C_STR_TX_WHY_LONG_NAME,
      &C_STR_TX_WHY_NO_SOURCE, &C_STR_TX_OBJ_PICTURES, &C_STR_TX_REQ_FOLDER_FILE,
      &C_STR_TX_REQ_BATCH_OVER, &C_STR_TX_REQ_BATCH_YN, &C_STR_TX_REQ_BATCH_DONE,
      &C_STR_TX_REQ_BATCH_FAIL, &C_STR_TX_REQ_BATCH_SKIP, &C_STR_TX_REQ_BATCH_STOP,
      &C_STR_TX_OBJ_CANCEL, &C_STR_TX_OBJ_PROGRESS, &C_STR_TX_REQ_DEST_FOLDER,
      &C_STR_TX_WHY_CLASH,     &C_STR_TX_REQ_FOLDER,
      &C_STR_TX_OBJ_PICTURES_OTHERS,
      &C_STR_TX_OBJ_PICTURES_OTHER1,
      &C_STR_TX_OBJ_LOADING,
      &C_STR_TX_OBJ_WRITING,
      &C_STR_TX_REQ_MAKE_FOLDER,
      &C_STR_TX_REQ_BATCH_KEPT,
      &C_STR_TX_REQ_BATCH_CANCELLED,
      &C_STR_TX_ABOUT_PROGRAMMER,
      &C_STR_TX_ABOUT_ARTIST,
      &C_STR_TX_ABOUT_TESTERS,
      &C_STR_TX_ABOUT_THANKS,
      &C_STR_TX_ABOUT_USES};
  // Lists the texts in the same order as defaults, because the loop pairs them by index.
  const char* const* currents[] = {
      &STR_TX_OBJ_MAI,    &STR_TX_OBJ_OPT,      &STR_TX_OBJ_CON,       &STR_TX_OBJ_PRE,
      &STR_TX_OBJ_PF,     &STR_TX_OBJ_SOU,      &STR_TX_OBJ_DES,       &STR_TX_OBJ_DESF,
      &STR_TX_OBJ_JPG,    &STR_TX_OBJ_QUA,      &STR_TX_OBJ_SMO,       &STR_TX_OBJ_DIM,
      &STR_TX_REQ_FINISH, &STR_TX_REQ_PATH,     &STR_TX_REQ_OVER,      &STR_TX_REQ_YN,
      &STR_TX_REQ_FILE,   &STR_TX_REQ_SAVE_ERR, &STR_TX_REQ_SCALE_ERR, &STR_TX_REQ_LOAD_ERR,
      &STR_TX_REQ_EXISTS, &STR_TX_WHY_NO_FOLDER, &STR_TX_WHY_NOT_FOLDER, &STR_TX_WHY_SIZE,
      &STR_TX_WHY_DENIED, &STR_TX_WHY_READ_ONLY, &STR_TX_WHY_FULL, &STR_TX_WHY_MEMORY,
      &STR_TX_WHY_TOO_LARGE, &STR_TX_WHY_LONG_NAME, &STR_TX_WHY_NO_SOURCE, &STR_TX_OBJ_PICTURES,
      &STR_TX_REQ_FOLDER_FILE, &STR_TX_REQ_BATCH_OVER, &STR_TX_REQ_BATCH_YN,
      &STR_TX_REQ_BATCH_DONE, &STR_TX_REQ_BATCH_FAIL, &STR_TX_REQ_BATCH_SKIP,
      &STR_TX_REQ_BATCH_STOP, &STR_TX_OBJ_CANCEL, &STR_TX_OBJ_PROGRESS, &STR_TX_REQ_DEST_FOLDER,
      &STR_TX_WHY_CLASH, &STR_TX_REQ_FOLDER,
      &STR_TX_OBJ_PICTURES_OTHERS,
      &STR_TX_OBJ_PICTURES_OTHER1,
      &STR_TX_OBJ_LOADING,
      &STR_TX_OBJ_WRITING,
      &STR_TX_REQ_MAKE_FOLDER,
      &STR_TX_REQ_BATCH_KEPT,
      &STR_TX_REQ_BATCH_CANCELLED,
      &STR_TX_ABOUT_PROGRAMMER,
      &STR_TX_ABOUT_ARTIST,
      &STR_TX_ABOUT_TESTERS,
      &STR_TX_ABOUT_THANKS,
      &STR_TX_ABOUT_USES};
  // Catches a text added to one list only. It compares lengths, not order, so a new text goes at
  // the same position in both.
  static_assert(std::size(defaults) == std::size(currents));
  for (std::size_t i = 0; i < std::size(defaults); ++i) {
    // A translation spelled exactly like the English text counts as untranslated here.
    EXPECT_STRNE(*currents[i], *defaults[i]) << "text " << i << " untranslated";
  }
  EXPECT_STREQ(STR_TX_OBJ_CON, "_Umwandeln");
  EXPECT_STREQ(STR_TX_REQ_YN, "_Ja|_Nein");
  EXPECT_STREQ(STR_TX_REQ_LOAD_ERR, "%s kann nicht geladen werden:\n%s");
  const std::vector<std::string> german = {
      "Projekt", "Über...",     "Beenden",       "Optionen", "Skalierungsqualität",
      "Einfach", "Gut (Fotos)", "Gut (Grafiken)"};
  EXPECT_EQ(menu_labels(), german);

  // Unloading has to undo both effects of loading, the texts and the labels written into the menu
  // table.
  unload_strings();
  EXPECT_EQ(cat, nullptr);
  EXPECT_STREQ(STR_TX_OBJ_CON, "_Convert");
  EXPECT_EQ(menu_labels(), kStoredMenuLabels);
}

TEST_F(StringsTest, CatalogTranslatingOnly1013ChangesTheConvertButtonAlone) {
  use_test_catalog("only1013");
  setenv("LANG", "de", 1);
  load_strings();
  ASSERT_NE(cat, nullptr);
  // The catalog has this one text, so each of the others must fall back on its own, although a
  // catalog is open.
  EXPECT_STREQ(STR_TX_OBJ_CON, "_Los");
  EXPECT_STREQ(STR_TX_OBJ_MAI, "_Main");
  EXPECT_STREQ(STR_TX_REQ_FINISH, "Finished");
  EXPECT_STREQ(STR_TX_REQ_FILE, "Select Filename");
  // An open catalog gives the About item and the Options menu their own fallbacks.
  const std::vector<std::string> expected = {"Project",       "about...",      "Quit",
                                             "Optionen",      "Scale quality", "Poor",
                                             "Good (Photos)", "Good (Figures)"};
  EXPECT_EQ(menu_labels(), expected);
}

TEST_F(StringsTest, CatalogLacking1025And1034GivesAboutAndOptionenFallbacks) {
  use_test_catalog("no1025_1034");
  setenv("LANG", "de_DE.UTF-8", 1);
  load_strings();
  ASSERT_NE(cat, nullptr);
  // The second and fourth labels are fallbacks and the rest come from the catalog. "Optionen"
  // reads the same as the real translation, so the small "about..." is the visible sign of a
  // fallback.
  const std::vector<std::string> expected = {
      "Projekt", "about...",    "Beenden",       "Optionen", "Skalierungsqualität",
      "Einfach", "Gut (Fotos)", "Gut (Grafiken)"};
  EXPECT_EQ(menu_labels(), expected);
  EXPECT_STREQ(STR_TX_OBJ_MAI, "_Haupt");
  // The menu IDs change the menus, never the window.
  EXPECT_STREQ(STR_TX_OBJ_OPT, "_Options");
  // A printf text whose translation takes other arguments is refused; a plain text may hold
  // a percent sign.
  EXPECT_STREQ(STR_TX_REQ_SAVE_ERR, C_STR_TX_REQ_SAVE_ERR);
  EXPECT_STREQ(STR_TX_OBJ_PRE, "Vorschau (100 %)");
}

// A null pointer leaves the variable unset; german tells whether the German catalog should be
// found.
struct LanguageCase {
  const char* language;
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  bool german;
};

void PrintTo(const LanguageCase& c, std::ostream* os) {
  // Handles null apart, because building a string from a null pointer is undefined.
  auto show = [](const char* v) { return v ? std::string("\"") + v + "\"" : std::string("unset"); };
  *os << "LANGUAGE=" << show(c.language) << " LC_ALL=" << show(c.lc_all)
      << " LC_MESSAGES=" << show(c.lc_messages) << " LANG=" << show(c.lang);
}

// Takes the parameter interface rather than TestWithParam, which would bring in a second Test base
// beside the one from StringsTest. SetUp and TearDown thus guard the environment for these cases
// too.
class LanguageChoice : public StringsTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageChoice, FollowsTheLocaleVariablesInOrder) {
  const LanguageCase& c = GetParam();
  // SetUp has already removed all four variables, so only those named by the case are set.
  if (c.language) setenv("LANGUAGE", c.language, 1);
  if (c.lc_all) setenv("LC_ALL", c.lc_all, 1);
  if (c.lc_messages) setenv("LC_MESSAGES", c.lc_messages, 1);
  if (c.lang) setenv("LANG", c.lang, 1);
  // With no locale given, OpenCatalog takes its candidates from the environment.
  Catalog* catalog = OpenCatalog(std::nullopt, CatName);
  EXPECT_EQ(catalog != nullptr, c.german);
  // Also works when no catalog was opened, since a null catalog gives the default text.
  EXPECT_STREQ(GetCatalogStr(catalog, 1031, "No save path"),
               c.german ? "Kein Speicherpfad" : "No save path");
  CloseCatalog(catalog);
}

// LC_ALL hides LC_MESSAGES, which hides LANG, and LANGUAGE goes before them unless the locale is C
// or POSIX. "de_AT@euro" is cut at the @ and tried as de_AT, then de. "fr_FR:en" with LANG
// de_DE.UTF-8 tries fr_FR, fr, en, de_DE and de, so German is found last. "../de" is dropped
// because a name with a slash or two dots could lead out of the catalog folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageChoice,
    ::testing::Values(LanguageCase{nullptr, nullptr, nullptr, nullptr, false},
                      LanguageCase{nullptr, nullptr, nullptr, "de_DE.UTF-8", true},
                      LanguageCase{nullptr, nullptr, nullptr, "de_AT@euro", true},
                      LanguageCase{nullptr, nullptr, nullptr, "fr_FR.UTF-8", false},
                      LanguageCase{nullptr, "de_CH", nullptr, "fr_FR", true},
                      LanguageCase{nullptr, "fr_FR", "de_DE", "de_DE", false},
                      LanguageCase{nullptr, nullptr, "de_DE", "fr_FR", true},
                      LanguageCase{"fr:de", nullptr, nullptr, "en_GB.UTF-8", true},
                      LanguageCase{"fr_FR:en", nullptr, nullptr, "de_DE.UTF-8", true},
                      LanguageCase{"de", nullptr, nullptr, "C", false},
                      LanguageCase{"de", "POSIX", nullptr, "de_DE", false},
                      LanguageCase{"../de", nullptr, nullptr, nullptr, false}));

TEST_F(StringsTest, MissingIdsAndNoCatalogGiveTheDefault) {
  EXPECT_STREQ(GetCatalogStr(nullptr, 1011, "dflt"), "dflt");
  Catalog* catalog = OpenCatalog("de", CatName);
  ASSERT_NE(catalog, nullptr);
  // An ID the open catalog does not hold, as opposed to the missing catalog above.
  EXPECT_STREQ(GetCatalogStr(catalog, 4711, "dflt"), "dflt");
  // The same text object is handed out every time, valid until the catalog closes.
  EXPECT_EQ(GetCatalogStr(catalog, 1011, "x"), GetCatalogStr(catalog, 1011, "y"));
  CloseCatalog(catalog);
  // The language folder exists, but the file name does not, so OpenCatalog runs out of candidates.
  EXPECT_EQ(OpenCatalog("de", "Nonexistent.catalog"), nullptr);
}

}  // namespace

// A requester's line starts with a capital, also a German umlaut; paths and numbers stay.
TEST(Capitalised, RaisesTheFirstLetterOnly) {
  // In UTF-8 the small umlaut c3 bc becomes c3 9c, so only the second byte changes. The literals
  // are split after the escapes because the b that follows is a hex digit and would be read as
  // part of them. An empty text has no first letter and stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"the disk is full", "The disk is full"},
      {"\xc3\xbc" "bersprungen", "\xc3\x9c" "bersprungen"},  // ü
      {"/tmp/a.png is a folder", "/tmp/a.png is a folder"},
      {"3 of 4", "3 of 4"},
      {"Already", "Already"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(capitalised(text), expected) << text;
}
