/*
 * Holds the texts the program shows, with built-in English defaults and translations from a
 * catalog. Each C_STR_ constant is a default, and the STR_ pointer of the same name is what
 * callers read; kTexts ties the two to a catalog ID. load_strings points the STR_ variables and
 * the menu labels at the catalog's texts, and unload_strings sets them back before closing it.
 * Loading reasons and error codes are instead looked up in the open catalog at each call. The
 * pointers and cat are plain globals without a lock, so loading and unloading must not run while
 * another thread reads them.
 */
#include "ui/strings.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "ui/menu.h"

// The built-in defaults. They also serve as the pattern for translations: the conversions of a
// format here decide which translated formats load_strings accepts. An underscore marks the
// shortcut letter of a gadget or button.
const char* const C_STR_TX_OBJ_MAI = "_Main";
const char* const C_STR_TX_OBJ_OPT = "_Options";
const char* const C_STR_TX_OBJ_CON = "_Convert";
const char* const C_STR_TX_OBJ_PRE = "Preview";
const char* const C_STR_TX_OBJ_PF = "Path & Format";
const char* const C_STR_TX_OBJ_SOU = "Source:";
const char* const C_STR_TX_OBJ_DES = "Destination:";
const char* const C_STR_TX_OBJ_DESF = "Destination Format:";
const char* const C_STR_TX_OBJ_JPG = "JPEG, WebP, AVIF and JPEG XL settings";
const char* const C_STR_TX_OBJ_QUA = "Quality:";
const char* const C_STR_TX_OBJ_SMO = "Smooth:";
const char* const C_STR_TX_OBJ_DIM = "Dimensions:";
const char* const C_STR_TX_REQ_FINISH = "Finished";
const char* const C_STR_TX_REQ_PATH = "No save path";
const char* const C_STR_TX_REQ_OVER = "Should I overwrite the current file?";
// Buttons answer by position, 1 for Yes and 0 for No as the rightmost, so a translation must keep
// their number and order.
const char* const C_STR_TX_REQ_YN = "_Yes|_No";
const char* const C_STR_TX_REQ_FILE = "Select Filename";
// The file comes first and the reason second. Both are %s, so swapping them passes the conversion
// check and would only show in the finished message.
const char* const C_STR_TX_REQ_SAVE_ERR = "Cannot write %s:\n%s";
const char* const C_STR_TX_REQ_SCALE_ERR = "Cannot scale the picture to %d x %d pixels:\n%s";
const char* const C_STR_TX_REQ_LOAD_ERR = "Cannot load %s:\n%s";
const char* const C_STR_TX_REQ_FOLDER = "%s is a folder";
const char* const C_STR_TX_REQ_EXISTS = "%s already exists.";
// The WHY texts are fragments, without a capital or a full stop.
const char* const C_STR_TX_WHY_NO_FOLDER = "the folder %s does not exist";
const char* const C_STR_TX_WHY_NOT_FOLDER = "%s is not a folder";
const char* const C_STR_TX_WHY_SIZE = "the size comes out as %d x %d pixels";
const char* const C_STR_TX_WHY_DENIED = "you may not write to %s";
const char* const C_STR_TX_WHY_READ_ONLY = "%s is on a read-only disk";
const char* const C_STR_TX_WHY_FULL = "the disk is full";
const char* const C_STR_TX_WHY_MEMORY = "there is not enough memory";
const char* const C_STR_TX_WHY_TOO_LARGE = "the file grows too large";
const char* const C_STR_TX_WHY_LONG_NAME = "the name is too long";
const char* const C_STR_TX_WHY_NO_SOURCE = "no picture is loaded";
const char* const C_STR_TX_OBJ_PICTURES = "%d pictures";
const char* const C_STR_TX_REQ_FOLDER_FILE = "Select Folder";
const char* const C_STR_TX_REQ_PICTURES = "Pictures";
const char* const C_STR_TX_REQ_ALL_FILES = "All files";
const char* const C_STR_TX_REQ_BATCH_OVER =
    "%d of the files to write exist already.\nReplace them, or skip those pictures?";
// The answers are 1 to replace, 2 to skip and 0 to cancel, the rightmost button being 0.
const char* const C_STR_TX_REQ_BATCH_YN = "_Replace all|_Skip existing|_Cancel";
const char* const C_STR_TX_REQ_BATCH_DONE = "%d of %d pictures written.";
const char* const C_STR_TX_REQ_BATCH_FAIL = "Not written:";
const char* const C_STR_TX_REQ_BATCH_SKIP = "skipped: it exists already";
const char* const C_STR_TX_REQ_BATCH_STOP = "cancelled";
const char* const C_STR_TX_OBJ_CANCEL = "C_ancel";
const char* const C_STR_TX_OBJ_LOSSLESS = "_Lossless (WebP, AVIF, JPEG XL)";
const char* const C_STR_TX_OBJ_METADATA = "Camera _data:";
const char* const C_STR_TX_OBJ_META_NO_PLACE = "Keep, without the place";
const char* const C_STR_TX_OBJ_META_KEEP = "Keep all";
const char* const C_STR_TX_OBJ_META_STRIP = "Remove";
const char* const C_STR_TX_OBJ_PROGRESS = "%d of %d: %s";
const char* const C_STR_TX_WHY_CLASH = "%s is also made from %s";
const char* const C_STR_TX_REQ_DEST_FOLDER =
    "For several pictures the destination is a folder; %s is not one.";
const char* const C_STR_TX_OBJ_PICTURES_OTHERS = "%d pictures (%d other files passed over)";
// The singular form has the 1 written out, so it takes one argument where the text above takes
// two.
const char* const C_STR_TX_OBJ_PICTURES_OTHER1 = "%d pictures (1 other file passed over)";
const char* const C_STR_TX_OBJ_LOADING = "Loading %s";
const char* const C_STR_TX_OBJ_WRITING = "Writing %s";
const char* const C_STR_TX_REQ_MAKE_FOLDER = "Create the folder %s?";
const char* const C_STR_TX_REQ_BATCH_KEPT = "%d written, %d left as they were";
const char* const C_STR_TX_REQ_BATCH_CANCELLED = "%d cancelled.";
const char* const C_STR_TX_ABOUT_PROGRAMMER = "Programmer";
const char* const C_STR_TX_ABOUT_ARTIST = "Graphic artist";
const char* const C_STR_TX_ABOUT_TESTERS = "Testers";
const char* const C_STR_TX_ABOUT_THANKS = "Special thanks goes to:";
const char* const C_STR_TX_ABOUT_USES = "Picarello uses the libjpeg and libpng:";
const char* const C_STR_TX_CLI_EXISTS = "%s exists; use -y to replace it";
const char* const C_STR_TX_CLI_CLASH = "%s is also the output of %s; not written";
const char* const C_STR_TX_CLI_EMPTY = "empty source name";
const char* const C_STR_TX_CLI_SIZE =
    "the size comes out as %d x %d pixels (source %d x %d); nothing written";
const char* const C_STR_TX_CLI_LOAD = "cannot load: %s";
const char* const C_STR_TX_CLI_NOT_WRITTEN = "not written";
// Both numbers must be passed as size_t; %zu does not fit an int argument.
const char* const C_STR_TX_CLI_INTERRUPTED = "interrupted; %zu of %zu not converted";
const char* const C_STR_TX_CLI_REPLACES = "replaces";
const char* const C_STR_TX_CLI_REFUSED = "exists, refused";
const char* const C_STR_TX_CLI_SKIPPED = "exists, skipped";
const char* const C_STR_TX_CLI_LEFT = "%s left";
const char* const C_STR_TX_CLI_STDOUT_ERR = "cannot write to standard output: %s";
const char* const C_STR_TX_CLI_FOLDER_ERR = "cannot read the folder: %s";
const char* const C_STR_TX_CLI_STDIN_ERR = "cannot read standard input: %s";

// The texts in use. They start at the defaults, so they can be read before load_strings runs. Code
// that copies one of these pointers keeps the old text when a catalog is loaded or unloaded, so
// read the variable at the time of use.
const char* STR_TX_OBJ_MAI = C_STR_TX_OBJ_MAI;
const char* STR_TX_OBJ_OPT = C_STR_TX_OBJ_OPT;
const char* STR_TX_OBJ_CON = C_STR_TX_OBJ_CON;
const char* STR_TX_OBJ_PRE = C_STR_TX_OBJ_PRE;
const char* STR_TX_OBJ_PF = C_STR_TX_OBJ_PF;
const char* STR_TX_OBJ_SOU = C_STR_TX_OBJ_SOU;
const char* STR_TX_OBJ_DES = C_STR_TX_OBJ_DES;
const char* STR_TX_OBJ_DESF = C_STR_TX_OBJ_DESF;
const char* STR_TX_OBJ_JPG = C_STR_TX_OBJ_JPG;
const char* STR_TX_OBJ_QUA = C_STR_TX_OBJ_QUA;
const char* STR_TX_OBJ_SMO = C_STR_TX_OBJ_SMO;
const char* STR_TX_OBJ_DIM = C_STR_TX_OBJ_DIM;
const char* STR_TX_REQ_FINISH = C_STR_TX_REQ_FINISH;
const char* STR_TX_REQ_PATH = C_STR_TX_REQ_PATH;
const char* STR_TX_REQ_OVER = C_STR_TX_REQ_OVER;
const char* STR_TX_REQ_YN = C_STR_TX_REQ_YN;
const char* STR_TX_REQ_FILE = C_STR_TX_REQ_FILE;
const char* STR_TX_REQ_SAVE_ERR = C_STR_TX_REQ_SAVE_ERR;
const char* STR_TX_REQ_SCALE_ERR = C_STR_TX_REQ_SCALE_ERR;
const char* STR_TX_REQ_LOAD_ERR = C_STR_TX_REQ_LOAD_ERR;
const char* STR_TX_REQ_FOLDER = C_STR_TX_REQ_FOLDER;
const char* STR_TX_REQ_EXISTS = C_STR_TX_REQ_EXISTS;
const char* STR_TX_WHY_NO_FOLDER = C_STR_TX_WHY_NO_FOLDER;
const char* STR_TX_WHY_NOT_FOLDER = C_STR_TX_WHY_NOT_FOLDER;
const char* STR_TX_WHY_SIZE = C_STR_TX_WHY_SIZE;
const char* STR_TX_WHY_DENIED = C_STR_TX_WHY_DENIED;
const char* STR_TX_WHY_READ_ONLY = C_STR_TX_WHY_READ_ONLY;
const char* STR_TX_WHY_FULL = C_STR_TX_WHY_FULL;
const char* STR_TX_WHY_MEMORY = C_STR_TX_WHY_MEMORY;
const char* STR_TX_WHY_TOO_LARGE = C_STR_TX_WHY_TOO_LARGE;
const char* STR_TX_WHY_LONG_NAME = C_STR_TX_WHY_LONG_NAME;
const char* STR_TX_WHY_NO_SOURCE = C_STR_TX_WHY_NO_SOURCE;
const char* STR_TX_OBJ_PICTURES = C_STR_TX_OBJ_PICTURES;
const char* STR_TX_REQ_FOLDER_FILE = C_STR_TX_REQ_FOLDER_FILE;
const char* STR_TX_REQ_PICTURES = C_STR_TX_REQ_PICTURES;
const char* STR_TX_REQ_ALL_FILES = C_STR_TX_REQ_ALL_FILES;
const char* STR_TX_REQ_BATCH_OVER = C_STR_TX_REQ_BATCH_OVER;
const char* STR_TX_REQ_BATCH_YN = C_STR_TX_REQ_BATCH_YN;
const char* STR_TX_REQ_BATCH_DONE = C_STR_TX_REQ_BATCH_DONE;
const char* STR_TX_REQ_BATCH_FAIL = C_STR_TX_REQ_BATCH_FAIL;
const char* STR_TX_REQ_BATCH_SKIP = C_STR_TX_REQ_BATCH_SKIP;
const char* STR_TX_REQ_BATCH_STOP = C_STR_TX_REQ_BATCH_STOP;
const char* STR_TX_OBJ_CANCEL = C_STR_TX_OBJ_CANCEL;
const char* STR_TX_OBJ_LOSSLESS = C_STR_TX_OBJ_LOSSLESS;
const char* STR_TX_OBJ_METADATA = C_STR_TX_OBJ_METADATA;
const char* STR_TX_OBJ_META_NO_PLACE = C_STR_TX_OBJ_META_NO_PLACE;
const char* STR_TX_OBJ_META_KEEP = C_STR_TX_OBJ_META_KEEP;
const char* STR_TX_OBJ_META_STRIP = C_STR_TX_OBJ_META_STRIP;
const char* STR_TX_OBJ_PROGRESS = C_STR_TX_OBJ_PROGRESS;
const char* STR_TX_REQ_DEST_FOLDER = C_STR_TX_REQ_DEST_FOLDER;
const char* STR_TX_WHY_CLASH = C_STR_TX_WHY_CLASH;
const char* STR_TX_OBJ_PICTURES_OTHERS = C_STR_TX_OBJ_PICTURES_OTHERS;
const char* STR_TX_OBJ_PICTURES_OTHER1 = C_STR_TX_OBJ_PICTURES_OTHER1;
const char* STR_TX_OBJ_LOADING = C_STR_TX_OBJ_LOADING;
const char* STR_TX_OBJ_WRITING = C_STR_TX_OBJ_WRITING;
const char* STR_TX_REQ_MAKE_FOLDER = C_STR_TX_REQ_MAKE_FOLDER;
const char* STR_TX_REQ_BATCH_KEPT = C_STR_TX_REQ_BATCH_KEPT;
const char* STR_TX_REQ_BATCH_CANCELLED = C_STR_TX_REQ_BATCH_CANCELLED;
const char* STR_TX_ABOUT_PROGRAMMER = C_STR_TX_ABOUT_PROGRAMMER;
const char* STR_TX_ABOUT_ARTIST = C_STR_TX_ABOUT_ARTIST;
const char* STR_TX_ABOUT_TESTERS = C_STR_TX_ABOUT_TESTERS;
const char* STR_TX_ABOUT_THANKS = C_STR_TX_ABOUT_THANKS;
const char* STR_TX_ABOUT_USES = C_STR_TX_ABOUT_USES;
const char* STR_TX_CLI_EXISTS = C_STR_TX_CLI_EXISTS;
const char* STR_TX_CLI_CLASH = C_STR_TX_CLI_CLASH;
const char* STR_TX_CLI_EMPTY = C_STR_TX_CLI_EMPTY;
const char* STR_TX_CLI_SIZE = C_STR_TX_CLI_SIZE;
const char* STR_TX_CLI_LOAD = C_STR_TX_CLI_LOAD;
const char* STR_TX_CLI_NOT_WRITTEN = C_STR_TX_CLI_NOT_WRITTEN;
const char* STR_TX_CLI_INTERRUPTED = C_STR_TX_CLI_INTERRUPTED;
const char* STR_TX_CLI_REPLACES = C_STR_TX_CLI_REPLACES;
const char* STR_TX_CLI_REFUSED = C_STR_TX_CLI_REFUSED;
const char* STR_TX_CLI_SKIPPED = C_STR_TX_CLI_SKIPPED;
const char* STR_TX_CLI_LEFT = C_STR_TX_CLI_LEFT;
const char* STR_TX_CLI_STDOUT_ERR = C_STR_TX_CLI_STDOUT_ERR;
const char* STR_TX_CLI_FOLDER_ERR = C_STR_TX_CLI_FOLDER_ERR;
const char* STR_TX_CLI_STDIN_ERR = C_STR_TX_CLI_STDIN_ERR;

const char* CatName = "Picarello.catalog";
// The open catalog, or null when none is open. load_strings and unload_strings open and close it;
// the lookups by reason and by error code read it.
Catalog* cat = nullptr;

namespace {

// One translatable text. An entry holds the addresses of the two pointers rather than the texts,
// so one loop can set each STR_ variable or put its default back.
struct TextEntry {
  // IDs must be unique across kTexts, kMenuLabels and kReasons, which use numbers between 1011 and
  // 1144, and stay out of 2000 to 2999, which belong to the error codes.
  int32_t id;
  const char** current;
  const char* const* default_text;
  // Must be true for a text with printf conversions; without it load_strings takes the translation
  // unchecked. Texts that are only inserted as an argument, such as the about headings, do not
  // need it.
  bool printf_format = false;
};

// The printf conversions of a text, in order ("%s%s"); "%%" is none.
std::string conversions(const char* text) {
  // Flags, width and length are kept, so "%d of %d: %s" gives "%d%d%s" and "%zu" differs from
  // "%d". Order counts too: a translation "%s: %d of %d" gives "%s%d%d" and does not match.
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '%') continue;
    ++c;
    // c now stands on the second percent sign and the loop steps past it, so "%%d" is not taken
    // for a conversion.
    if (*c == '%') continue;
    out += '%';
    while (*c != '\0' && std::strchr("diouxXeEfFgGaAcspn", *c) == nullptr) out += *c++;
    // The text ended inside a conversion. The unfinished piece stays in the result, so such a
    // translation does not match a well-formed default, and stopping here keeps the loop from
    // stepping past the end.
    if (*c == '\0') break;
    out += *c;
  }
  return out;
}

// The lookup order is part of the contract: window and requester texts first, then ours.
const TextEntry kTexts[] = {
    {1011, &STR_TX_OBJ_MAI, &C_STR_TX_OBJ_MAI},
    {1012, &STR_TX_OBJ_OPT, &C_STR_TX_OBJ_OPT},
    {1013, &STR_TX_OBJ_CON, &C_STR_TX_OBJ_CON},
    {1014, &STR_TX_OBJ_PRE, &C_STR_TX_OBJ_PRE},
    {1015, &STR_TX_OBJ_PF, &C_STR_TX_OBJ_PF},
    {1016, &STR_TX_OBJ_SOU, &C_STR_TX_OBJ_SOU},
    {1017, &STR_TX_OBJ_DES, &C_STR_TX_OBJ_DES},
    {1018, &STR_TX_OBJ_DESF, &C_STR_TX_OBJ_DESF},
    {1019, &STR_TX_OBJ_JPG, &C_STR_TX_OBJ_JPG},
    {1020, &STR_TX_OBJ_QUA, &C_STR_TX_OBJ_QUA},
    {1021, &STR_TX_OBJ_SMO, &C_STR_TX_OBJ_SMO},
    {1022, &STR_TX_OBJ_DIM, &C_STR_TX_OBJ_DIM},
    {1030, &STR_TX_REQ_FINISH, &C_STR_TX_REQ_FINISH},
    {1031, &STR_TX_REQ_PATH, &C_STR_TX_REQ_PATH},
    {1032, &STR_TX_REQ_OVER, &C_STR_TX_REQ_OVER},
    {1033, &STR_TX_REQ_YN, &C_STR_TX_REQ_YN},
    {1035, &STR_TX_REQ_FILE, &C_STR_TX_REQ_FILE},
    {1036, &STR_TX_REQ_SAVE_ERR, &C_STR_TX_REQ_SAVE_ERR, true},
    {1037, &STR_TX_REQ_SCALE_ERR, &C_STR_TX_REQ_SCALE_ERR, true},
    {1038, &STR_TX_REQ_LOAD_ERR, &C_STR_TX_REQ_LOAD_ERR, true},
    {1039, &STR_TX_REQ_FOLDER, &C_STR_TX_REQ_FOLDER, true},
    {1070, &STR_TX_REQ_EXISTS, &C_STR_TX_REQ_EXISTS, true},
    {1071, &STR_TX_WHY_NO_FOLDER, &C_STR_TX_WHY_NO_FOLDER, true},
    {1072, &STR_TX_WHY_NOT_FOLDER, &C_STR_TX_WHY_NOT_FOLDER, true},
    {1073, &STR_TX_WHY_SIZE, &C_STR_TX_WHY_SIZE, true},
    {1074, &STR_TX_WHY_DENIED, &C_STR_TX_WHY_DENIED, true},
    {1075, &STR_TX_WHY_READ_ONLY, &C_STR_TX_WHY_READ_ONLY, true},
    {1076, &STR_TX_WHY_FULL, &C_STR_TX_WHY_FULL},
    {1077, &STR_TX_WHY_MEMORY, &C_STR_TX_WHY_MEMORY},
    {1078, &STR_TX_WHY_TOO_LARGE, &C_STR_TX_WHY_TOO_LARGE},
    {1079, &STR_TX_WHY_LONG_NAME, &C_STR_TX_WHY_LONG_NAME},
    {1080, &STR_TX_WHY_NO_SOURCE, &C_STR_TX_WHY_NO_SOURCE},
    {1081, &STR_TX_OBJ_PICTURES, &C_STR_TX_OBJ_PICTURES, true},
    {1082, &STR_TX_REQ_FOLDER_FILE, &C_STR_TX_REQ_FOLDER_FILE},
    {1083, &STR_TX_REQ_BATCH_OVER, &C_STR_TX_REQ_BATCH_OVER, true},
    {1084, &STR_TX_REQ_BATCH_YN, &C_STR_TX_REQ_BATCH_YN},
    {1085, &STR_TX_REQ_BATCH_DONE, &C_STR_TX_REQ_BATCH_DONE, true},
    {1086, &STR_TX_REQ_BATCH_FAIL, &C_STR_TX_REQ_BATCH_FAIL},
    {1087, &STR_TX_REQ_BATCH_SKIP, &C_STR_TX_REQ_BATCH_SKIP},
    {1088, &STR_TX_REQ_BATCH_STOP, &C_STR_TX_REQ_BATCH_STOP},
    {1089, &STR_TX_OBJ_CANCEL, &C_STR_TX_OBJ_CANCEL},
    {1140, &STR_TX_OBJ_LOSSLESS, &C_STR_TX_OBJ_LOSSLESS},
    {1141, &STR_TX_OBJ_METADATA, &C_STR_TX_OBJ_METADATA},
    {1142, &STR_TX_OBJ_META_NO_PLACE, &C_STR_TX_OBJ_META_NO_PLACE},
    {1143, &STR_TX_OBJ_META_KEEP, &C_STR_TX_OBJ_META_KEEP},
    {1144, &STR_TX_OBJ_META_STRIP, &C_STR_TX_OBJ_META_STRIP},
    {1090, &STR_TX_OBJ_PROGRESS, &C_STR_TX_OBJ_PROGRESS, true},
    {1091, &STR_TX_REQ_DEST_FOLDER, &C_STR_TX_REQ_DEST_FOLDER, true},
    {1092, &STR_TX_WHY_CLASH, &C_STR_TX_WHY_CLASH, true},
    {1093, &STR_TX_REQ_PICTURES, &C_STR_TX_REQ_PICTURES},
    {1094, &STR_TX_REQ_ALL_FILES, &C_STR_TX_REQ_ALL_FILES},
    {1040, &STR_TX_OBJ_PICTURES_OTHERS, &C_STR_TX_OBJ_PICTURES_OTHERS, true},
    {1041, &STR_TX_OBJ_PICTURES_OTHER1, &C_STR_TX_OBJ_PICTURES_OTHER1, true},
    {1042, &STR_TX_OBJ_LOADING, &C_STR_TX_OBJ_LOADING, true},
    {1043, &STR_TX_OBJ_WRITING, &C_STR_TX_OBJ_WRITING, true},
    {1044, &STR_TX_REQ_MAKE_FOLDER, &C_STR_TX_REQ_MAKE_FOLDER, true},
    {1045, &STR_TX_REQ_BATCH_KEPT, &C_STR_TX_REQ_BATCH_KEPT, true},
    {1046, &STR_TX_REQ_BATCH_CANCELLED, &C_STR_TX_REQ_BATCH_CANCELLED, true},
    {1047, &STR_TX_ABOUT_PROGRAMMER, &C_STR_TX_ABOUT_PROGRAMMER},
    {1048, &STR_TX_ABOUT_ARTIST, &C_STR_TX_ABOUT_ARTIST},
    {1049, &STR_TX_ABOUT_TESTERS, &C_STR_TX_ABOUT_TESTERS},
    {1050, &STR_TX_ABOUT_THANKS, &C_STR_TX_ABOUT_THANKS},
    {1051, &STR_TX_ABOUT_USES, &C_STR_TX_ABOUT_USES},
    {1100, &STR_TX_CLI_EXISTS, &C_STR_TX_CLI_EXISTS, true},
    {1101, &STR_TX_CLI_CLASH, &C_STR_TX_CLI_CLASH, true},
    {1102, &STR_TX_CLI_EMPTY, &C_STR_TX_CLI_EMPTY},
    {1103, &STR_TX_CLI_SIZE, &C_STR_TX_CLI_SIZE, true},
    {1104, &STR_TX_CLI_LOAD, &C_STR_TX_CLI_LOAD, true},
    {1105, &STR_TX_CLI_NOT_WRITTEN, &C_STR_TX_CLI_NOT_WRITTEN},
    {1106, &STR_TX_CLI_INTERRUPTED, &C_STR_TX_CLI_INTERRUPTED, true},
    {1107, &STR_TX_CLI_REPLACES, &C_STR_TX_CLI_REPLACES},
    {1108, &STR_TX_CLI_REFUSED, &C_STR_TX_CLI_REFUSED},
    {1109, &STR_TX_CLI_SKIPPED, &C_STR_TX_CLI_SKIPPED},
    {1110, &STR_TX_CLI_LEFT, &C_STR_TX_CLI_LEFT, true},
    {1111, &STR_TX_CLI_STDOUT_ERR, &C_STR_TX_CLI_STDOUT_ERR, true},
    {1112, &STR_TX_CLI_FOLDER_ERR, &C_STR_TX_CLI_FOLDER_ERR, true},
    {1113, &STR_TX_CLI_STDIN_ERR, &C_STR_TX_CLI_STDIN_ERR, true},
};

// Ties a line of the menu to its catalog text. IDs do not follow the order of the rows: row 3 has
// 1034 and row 4 has 1024.
struct MenuLabel {
  // An index into Converter_menu; adding or moving a line there means changing these numbers too,
  // or labels land on the wrong items.
  std::size_t row;
  int32_t id;
  // Used only while a catalog is open; without one load_strings returns before it reaches the
  // labels.
  const char* fallback;
};

// Two fallbacks differ from the stored labels on purpose: an open catalog that lacks
// 1025 or 1034 shows "about..." and "Optionen".
const MenuLabel kMenuLabels[] = {
    {0, 1023, "Project"},       {1, 1025, "about..."},       {2, 1026, "Quit"},
    {3, 1034, "Optionen"},      {4, 1024, "Scale quality"},  {5, 1027, "Poor"},
    {6, 1028, "Good (Photos)"}, {7, 1029, "Good (Figures)"},
};

struct ReasonText {
  // Compared letter for letter with the start of a reason, so it must change together with the
  // wording the decoders use.
  int32_t id;
  std::string_view english;
};

// The kinds of loading failure the decoders name first.
constexpr ReasonText kReasons[] = {
    {1120, "too large"},          {1121, "damaged data"},  {1122, "out of memory"},
    {1123, "not a picture file"}, {1124, "not a picture"}, {1125, "unknown format"},
    {1126, "cannot read file"},   {1127, "no screen"},
};

// Error code 5 has catalog ID 2005; catalog_error_text lets codes 0 to 999 through, so the IDs end
// at 2999.
constexpr int32_t kErrorTextBase = 2000;

}  // namespace

// Translates the kind of failure and keeps the detail as it came. For "damaged data: bad header"
// the part before the colon is looked up as ID 1121 and ": bad header" is put back behind it. A
// reason that begins with no known kind is returned unchanged.
std::string catalog_reason(std::string_view reason) {
  const std::size_t colon = reason.find(": ");
  // Without a colon the position is npos, and substr then takes the whole reason.
  const std::string_view head = reason.substr(0, colon);
  for (const ReasonText& known : kReasons) {
    // The whole head has to match: "too large file" is not "too large".
    if (head != known.english) continue;
    // GetCatalogStr takes a C string, and a string_view does not promise a closing null, so a copy
    // is made.
    const std::string english(known.english);
    std::string out = GetCatalogStr(cat, known.id, english.c_str());
    // The rest begins at the colon, so the separator comes along with it.
    if (colon != std::string_view::npos) out += reason.substr(colon);
    return out;
  }
  return std::string(reason);
}

// The same text as catalog_reason gives; the first letter is not made a capital here.
std::string window_reason(std::string_view reason) { return catalog_reason(reason); }

// Works on UTF-8 bytes and changes the first letter only, independent of the locale. Letters
// outside a to z and the Latin-1 range below, and texts that start with a digit or sign, come back
// unchanged.
std::string capitalised(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  // Plain char may be signed, and 0xc3 would then be negative and fail every comparison below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(out[i]); };
  if (byte(0) >= 'a' && byte(0) <= 'z') {
    out[0] = static_cast<char>(byte(0) - 'a' + 'A');
  } else if (out.size() > 1 && byte(0) == 0xc3 && byte(1) >= 0xa0 && byte(1) <= 0xbe &&
             byte(1) != 0xb7) {
    // Latin-1 letters in UTF-8 (ä, ö, ü, é ...): the capital is 0x20 below; ÷ has none.
    out[1] = static_cast<char>(byte(1) - 0x20);
  }
  return out;
}

// The english text is both the fallback for the lookup and the result for codes outside 0 to 999,
// which would otherwise reach IDs of other texts or beyond the range: -880 would give 1120, a
// loading reason.
const char* catalog_error_text(int32_t code, const char* english) {
  if (code < 0 || code >= 1000) return english;
  return GetCatalogStr(cat, kErrorTextBase + code, english);
}

// Can be called again at any time to reload. Afterwards each text is either a catalog text or a
// default, so no STR_ variable is left over from an earlier catalog.
void load_strings() {
  // Back to the built-in state first, so that a second call (tests) starts clean.
  if (cat != nullptr) {
    CloseCatalog(cat);
    cat = nullptr;
  }
  // Needed even on the way to a new catalog: if none opens, the function returns early and these
  // defaults are what stays.
  for (const TextEntry& entry : kTexts) *entry.current = *entry.default_text;
  reset_menu_labels();

  cat = OpenCatalog(std::nullopt, CatName);
  // No catalog is not an error; the program goes on with the built-in texts and menu labels.
  if (cat == nullptr) return;
  for (const TextEntry& entry : kTexts) {
    // The default is passed as the fallback, so a text the catalog lacks stays English while the
    // others are translated.
    const char* text = GetCatalogStr(cat, entry.id, *entry.default_text);
    // A format whose translation takes other arguments would read the wrong ones.
    if (entry.printf_format && conversions(text) != conversions(*entry.default_text)) {
      // Only this one text goes back to English. A translation with "%s" where the code passes an
      // int would make printf read a number as a pointer.
      text = *entry.default_text;
    }
    *entry.current = text;
  }
  for (const MenuLabel& label : kMenuLabels) {
    // Labels are not checked for conversions as the formats above are; they are plain words.
    Converter_menu[label.row].nm_Label = GetCatalogStr(cat, label.id, label.fallback);
  }
}

// The counterpart of load_strings. It does no harm when no catalog is open, and a second call
// finds cat null and closes nothing.
void unload_strings() {
  // The defaults come back before the catalog is closed, so that no STR_ variable refers to its
  // texts once it is gone.
  for (const TextEntry& entry : kTexts) *entry.current = *entry.default_text;
  reset_menu_labels();
  if (cat != nullptr) {
    CloseCatalog(cat);
    // Keeps a later load_strings or unload_strings from closing the same catalog twice.
    cat = nullptr;
  }
}

// Formats one of the texts above into a string of the right length. The compiler cannot check the
// arguments against a format loaded at run time, so they must fit the built-in default, whose
// conversions load_strings enforces.
std::string catalog_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy, taken before the first
  // begins.
  va_copy(again, args);
  // Gives the length without the closing null, or a negative number on failure; "%d pictures" with
  // 12 gives 11.
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  // An empty result and a failed one both leave out empty, and the callers cannot tell them apart.
  if (size > 0) {
    // One byte more than the text, for the null that vsnprintf writes: 12 bytes for the 11
    // characters above. The pop_back then removes that null, so size() counts the text alone.
    out.resize(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.pop_back();
  }
  // Outside the if, because the copy has to be ended even when there was nothing to write.
  va_end(again);
  return out;
}
