// The program's translatable texts: a built-in English default (C_STR_TX_*) and a current
// pointer (STR_TX_*) for each, looked up once at startup from the message catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Window and requester texts, catalog IDs 1011-1022 and 1030-1033, 1035.
extern const char* const C_STR_TX_OBJ_MAI;   // 1011 "_Main"
extern const char* const C_STR_TX_OBJ_OPT;   // 1012 "_Options"
extern const char* const C_STR_TX_OBJ_CON;   // 1013 "_Convert"
extern const char* const C_STR_TX_OBJ_PRE;   // 1014 "Preview"
extern const char* const C_STR_TX_OBJ_PF;    // 1015 "Path & Format"
extern const char* const C_STR_TX_OBJ_SOU;   // 1016 "Source:"
extern const char* const C_STR_TX_OBJ_DES;   // 1017 "Destination:"
extern const char* const C_STR_TX_OBJ_DESF;  // 1018 "Destination Format:"
extern const char* const C_STR_TX_OBJ_JPG;   // 1019 "JPEG, WebP, AVIF and JPEG XL settings"
extern const char* const C_STR_TX_OBJ_QUA;   // 1020 "Quality:"
extern const char* const C_STR_TX_OBJ_SMO;   // 1021 "Smooth:"
extern const char* const C_STR_TX_OBJ_DIM;   // 1022 "Dimensions:"
extern const char* const C_STR_TX_REQ_FINISH;  // 1030 "Finished"
extern const char* const C_STR_TX_REQ_PATH;    // 1031 "No save path"
extern const char* const C_STR_TX_REQ_OVER;    // 1032 "Should I overwrite the current file?"
extern const char* const C_STR_TX_REQ_YN;      // 1033 "_Yes|_No"
extern const char* const C_STR_TX_REQ_FILE;    // 1035 "Select Filename"
// Texts of our own, IDs from 1036 up; printf-style, filled by their users.
extern const char* const C_STR_TX_REQ_SAVE_ERR;   // 1036 "Cannot write %s:\n%s": path, reason
extern const char* const C_STR_TX_REQ_SCALE_ERR;  // 1037 "...%d x %d...%s": width, height, reason
extern const char* const C_STR_TX_REQ_LOAD_ERR;   // 1038 "Cannot load %s:\n%s": path, reason
extern const char* const C_STR_TX_REQ_FOLDER;     // 1039 "%s is a folder": path
// The window's batch, and reasons in plain words; IDs 1070-1092.
extern const char* const C_STR_TX_REQ_EXISTS;      // 1070 "%s already exists.": path
extern const char* const C_STR_TX_WHY_NO_FOLDER;   // 1071 "the folder %s does not exist"
extern const char* const C_STR_TX_WHY_NOT_FOLDER;  // 1072 "%s is not a folder"
extern const char* const C_STR_TX_WHY_SIZE;        // 1073 "the size comes out as %d x %d pixels"
extern const char* const C_STR_TX_WHY_DENIED;      // 1074 "you may not write to %s"
extern const char* const C_STR_TX_WHY_READ_ONLY;   // 1075 "%s is on a read-only disk"
extern const char* const C_STR_TX_WHY_FULL;        // 1076 "the disk is full"
extern const char* const C_STR_TX_WHY_MEMORY;      // 1077 "there is not enough memory"
extern const char* const C_STR_TX_WHY_TOO_LARGE;   // 1078 "the file grows too large"
extern const char* const C_STR_TX_WHY_LONG_NAME;   // 1079 "the name is too long"
extern const char* const C_STR_TX_WHY_NO_SOURCE;   // 1080 "no picture is loaded"
extern const char* const C_STR_TX_OBJ_PICTURES;    // 1081 "%d pictures": count
extern const char* const C_STR_TX_REQ_FOLDER_FILE; // 1082 "Select Folder"
extern const char* const C_STR_TX_REQ_BATCH_OVER;  // 1083 "%d of the ... exist already...": count
extern const char* const C_STR_TX_REQ_BATCH_YN;    // 1084 "_Replace all|_Skip existing|_Cancel"
extern const char* const C_STR_TX_REQ_BATCH_DONE;  // 1085 "%d of %d pictures written."
extern const char* const C_STR_TX_REQ_BATCH_FAIL;  // 1086 "Not written:"
extern const char* const C_STR_TX_REQ_BATCH_SKIP;  // 1087 "skipped: it exists already"
extern const char* const C_STR_TX_REQ_BATCH_STOP;  // 1088 "cancelled"
extern const char* const C_STR_TX_OBJ_CANCEL;      // 1089 "C_ancel"
extern const char* const C_STR_TX_OBJ_LOSSLESS;    // 1140 "_Lossless (WebP, AVIF, JPEG XL)"
extern const char* const C_STR_TX_OBJ_METADATA;    // 1141 "Camera _data:"
extern const char* const C_STR_TX_OBJ_META_NO_PLACE;  // 1142 "Keep, without the place"
extern const char* const C_STR_TX_OBJ_META_KEEP;   // 1143 "Keep all"
extern const char* const C_STR_TX_OBJ_META_STRIP;  // 1144 "Remove"
extern const char* const C_STR_TX_OBJ_PROGRESS;    // 1090 "%d of %d: %s": index, total, name
extern const char* const C_STR_TX_REQ_DEST_FOLDER; // 1091 "For several pictures the ...": path
extern const char* const C_STR_TX_WHY_CLASH;       // 1092 "%s is also made from %s": path, source
extern const char* const C_STR_TX_REQ_PICTURES;    // 1093 "Pictures": the source requester's filter
extern const char* const C_STR_TX_REQ_ALL_FILES;   // 1094 "All files"
// The window's progress, folders and batch summary; IDs 1040-1069.
extern const char* const C_STR_TX_OBJ_PICTURES_OTHERS;   // 1040 "%d pictures (%d other files passed over)"
extern const char* const C_STR_TX_OBJ_PICTURES_OTHER1;   // 1041 "%d pictures (1 other file passed over)"
extern const char* const C_STR_TX_OBJ_LOADING;           // 1042 "Loading %s"
extern const char* const C_STR_TX_OBJ_WRITING;           // 1043 "Writing %s"
extern const char* const C_STR_TX_REQ_MAKE_FOLDER;       // 1044 "Create the folder %s?"
extern const char* const C_STR_TX_REQ_BATCH_KEPT;        // 1045 "%d written, %d left as they were"
extern const char* const C_STR_TX_REQ_BATCH_CANCELLED;   // 1046 "%d cancelled."
extern const char* const C_STR_TX_ABOUT_PROGRAMMER;      // 1047 "Programmer"
extern const char* const C_STR_TX_ABOUT_ARTIST;          // 1048 "Graphic artist"
extern const char* const C_STR_TX_ABOUT_TESTERS;         // 1049 "Testers"
extern const char* const C_STR_TX_ABOUT_THANKS;          // 1050 "Special thanks goes to:"
extern const char* const C_STR_TX_ABOUT_USES;            // 1051 "Picarello uses the libjpeg and libpng:"
// picarello-convert's failure lines (after "picarello-convert: SOURCE: "), IDs 1100-1113;
// texts of the window and the job stay below 1100.
extern const char* const C_STR_TX_CLI_EXISTS;       // 1100 "%s exists; ...": destination
extern const char* const C_STR_TX_CLI_CLASH;        // 1101 "%s is also the output of %s..."
extern const char* const C_STR_TX_CLI_EMPTY;        // 1102 "empty source name"
extern const char* const C_STR_TX_CLI_SIZE;         // 1103 "...%d x %d...(source %d x %d)..."
extern const char* const C_STR_TX_CLI_LOAD;         // 1104 "cannot load: %s": reason
extern const char* const C_STR_TX_CLI_NOT_WRITTEN;  // 1105 "not written"
extern const char* const C_STR_TX_CLI_INTERRUPTED;  // 1106 "interrupted; %zu of %zu ..."
extern const char* const C_STR_TX_CLI_REPLACES;     // 1107 "replaces"
extern const char* const C_STR_TX_CLI_REFUSED;      // 1108 "exists, refused"
extern const char* const C_STR_TX_CLI_SKIPPED;      // 1109 "exists, skipped"
extern const char* const C_STR_TX_CLI_LEFT;         // 1110 "%s left": the time left
extern const char* const C_STR_TX_CLI_STDOUT_ERR;   // 1111 "cannot write ... output: %s"
extern const char* const C_STR_TX_CLI_FOLDER_ERR;   // 1112 "cannot read the folder: %s"
extern const char* const C_STR_TX_CLI_STDIN_ERR;    // 1113 "cannot read ... input: %s"

extern const char* STR_TX_OBJ_MAI;
extern const char* STR_TX_OBJ_OPT;
extern const char* STR_TX_OBJ_CON;
extern const char* STR_TX_OBJ_PRE;
extern const char* STR_TX_OBJ_PF;
extern const char* STR_TX_OBJ_SOU;
extern const char* STR_TX_OBJ_DES;
extern const char* STR_TX_OBJ_DESF;
extern const char* STR_TX_OBJ_JPG;
extern const char* STR_TX_OBJ_QUA;
extern const char* STR_TX_OBJ_SMO;
extern const char* STR_TX_OBJ_DIM;
extern const char* STR_TX_REQ_FINISH;
extern const char* STR_TX_REQ_PATH;
extern const char* STR_TX_REQ_OVER;
extern const char* STR_TX_REQ_YN;
extern const char* STR_TX_REQ_FILE;
extern const char* STR_TX_REQ_SAVE_ERR;
extern const char* STR_TX_REQ_SCALE_ERR;
extern const char* STR_TX_REQ_LOAD_ERR;
extern const char* STR_TX_REQ_FOLDER;
extern const char* STR_TX_REQ_EXISTS;
extern const char* STR_TX_WHY_NO_FOLDER;
extern const char* STR_TX_WHY_NOT_FOLDER;
extern const char* STR_TX_WHY_SIZE;
extern const char* STR_TX_WHY_DENIED;
extern const char* STR_TX_WHY_READ_ONLY;
extern const char* STR_TX_WHY_FULL;
extern const char* STR_TX_WHY_MEMORY;
extern const char* STR_TX_WHY_TOO_LARGE;
extern const char* STR_TX_WHY_LONG_NAME;
extern const char* STR_TX_WHY_NO_SOURCE;
extern const char* STR_TX_OBJ_PICTURES;
extern const char* STR_TX_REQ_FOLDER_FILE;
extern const char* STR_TX_REQ_PICTURES;
extern const char* STR_TX_REQ_ALL_FILES;
extern const char* STR_TX_REQ_BATCH_OVER;
extern const char* STR_TX_REQ_BATCH_YN;
extern const char* STR_TX_REQ_BATCH_DONE;
extern const char* STR_TX_REQ_BATCH_FAIL;
extern const char* STR_TX_REQ_BATCH_SKIP;
extern const char* STR_TX_REQ_BATCH_STOP;
extern const char* STR_TX_OBJ_CANCEL;
extern const char* STR_TX_OBJ_LOSSLESS;
extern const char* STR_TX_OBJ_METADATA;
extern const char* STR_TX_OBJ_META_NO_PLACE;
extern const char* STR_TX_OBJ_META_KEEP;
extern const char* STR_TX_OBJ_META_STRIP;
extern const char* STR_TX_OBJ_PROGRESS;
extern const char* STR_TX_REQ_DEST_FOLDER;
extern const char* STR_TX_WHY_CLASH;
extern const char* STR_TX_OBJ_PICTURES_OTHERS;
extern const char* STR_TX_OBJ_PICTURES_OTHER1;
extern const char* STR_TX_OBJ_LOADING;
extern const char* STR_TX_OBJ_WRITING;
extern const char* STR_TX_REQ_MAKE_FOLDER;
extern const char* STR_TX_REQ_BATCH_KEPT;
extern const char* STR_TX_REQ_BATCH_CANCELLED;
extern const char* STR_TX_ABOUT_PROGRAMMER;
extern const char* STR_TX_ABOUT_ARTIST;
extern const char* STR_TX_ABOUT_TESTERS;
extern const char* STR_TX_ABOUT_THANKS;
extern const char* STR_TX_ABOUT_USES;
extern const char* STR_TX_CLI_EXISTS;
extern const char* STR_TX_CLI_CLASH;
extern const char* STR_TX_CLI_EMPTY;
extern const char* STR_TX_CLI_SIZE;
extern const char* STR_TX_CLI_LOAD;
extern const char* STR_TX_CLI_NOT_WRITTEN;
extern const char* STR_TX_CLI_INTERRUPTED;
extern const char* STR_TX_CLI_REPLACES;
extern const char* STR_TX_CLI_REFUSED;
extern const char* STR_TX_CLI_SKIPPED;
extern const char* STR_TX_CLI_LEFT;
extern const char* STR_TX_CLI_STDOUT_ERR;
extern const char* STR_TX_CLI_FOLDER_ERR;
extern const char* STR_TX_CLI_STDIN_ERR;

// The message catalog.
struct Catalog;
extern const char* CatName;  // "Picarello.catalog"
extern Catalog* cat;

// Where catalogs/<language>/<name> is looked for; startup sets the program's directory.
void set_catalog_directory(const char* directory);
// Where catalogs are looked for when set_catalog_directory was not called: the directory
// of the running program.
const char* catalog_directory();
// locale none: the user's languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, in that order);
// otherwise the languages it names ("de_DE.UTF-8", or a colon list).
// "de_DE.UTF-8" tries catalogs/de_DE, then catalogs/de; "C" and "POSIX" open none.
Catalog* OpenCatalog(std::optional<std::string_view> locale, const char* name);
const char* GetCatalogStr(const Catalog* catalog, int32_t id, const char* default_text);
void CloseCatalog(Catalog* catalog);
// The language an open catalog is for ("de", "de_DE"); empty for none.
const char* catalog_language(const Catalog* catalog);

// A text with printf arguments filled in. The catalog's version of a text takes the same
// arguments as the built-in one (load_strings makes sure), so a current pointer is safe here.
std::string catalog_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A loading failure's reason ("<what>" or "<what>: <detail>") with <what> from the catalog
// (IDs 1120-1127); the detail, numbers or a library's own message, stays as it is.
std::string catalog_reason(std::string_view reason);
// The same for a window: the translated <what> with its detail, which says which size or
// what damage (a library's words stay as they are).
std::string window_reason(std::string_view reason);
// text with its first letter in upper case (the way a line of a requester starts; the
// command line's lines keep theirs).
std::string capitalised(std::string_view text);
// The text of a file-layer error code from the catalog (ID 2000 + code for codes below
// 1000), or english.
const char* catalog_error_text(int32_t code, const char* english);

// Startup's string step: opens the catalog into cat and, when it opened, looks up the
// texts and then the menu labels into Converter_menu, with their fallbacks.
void load_strings();
// Closes cat and puts every text and menu label back to its built-in default.
void unload_strings();
