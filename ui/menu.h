// The menu strip: the table it is built from, and menu numbers back to items.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

inline constexpr uint8_t NM_END = 0;
inline constexpr uint8_t NM_TITLE = 1;
inline constexpr uint8_t NM_ITEM = 2;
inline constexpr uint8_t NM_SUB = 3;
inline constexpr uint16_t CHECKIT = 0x0001;
inline constexpr uint16_t CHECKED = 0x0100;

struct NewMenu {
  uint8_t nm_Type;
  const char* nm_Label;
  const char* nm_CommKey;
  uint16_t nm_Flags;
  int32_t nm_MutualExclude;
  uintptr_t nm_UserData;
};

// Nine rows: Project (About..., Quit), Options (Scale quality: Poor, Good (Photos),
// Good (Figures)), end. Startup writes the localised labels into it.
extern NewMenu Converter_menu[9];

// Command numbers: the item's user data minus 0x12.
enum MenuCommand : int {
  MENU_ABOUT = 0,
  MENU_QUIT = 1,
  MENU_SCALE_POOR = 2,
  MENU_SCALE_PHOTOS = 3,
  MENU_SCALE_FIGURES = 4,
};
inline constexpr uintptr_t MENU_USERDATA_BASE = 0x12;
inline constexpr uintptr_t MENU_SCALE = 0x11;  // the "Scale quality" item itself: no command

// Packed menu numbers: menu in bits 0-4, item in bits 5-10, sub-item in bits 11-15.
inline constexpr uint16_t NOMENU = 0x1F;
inline constexpr uint16_t NOITEM = 0x3F;
inline constexpr uint16_t NOSUB = 0x1F;
inline constexpr uint16_t MENUNULL = 0xFFFF;
constexpr uint16_t FULLMENUNUM(uint16_t menu, uint16_t item, uint16_t sub) {
  return static_cast<uint16_t>((menu & 0x1F) | (item & 0x3F) << 5 | (sub & 0x1F) << 11);
}
constexpr uint16_t MENUNUM(uint16_t n) { return n & 0x1F; }
constexpr uint16_t ITEMNUM(uint16_t n) { return (n >> 5) & 0x3F; }
constexpr uint16_t SUBNUM(uint16_t n) { return (n >> 11) & 0x1F; }

struct MenuItem {
  const char* label;
  const char* command_key;  // one character or null
  uint16_t flags;
  int32_t mutual_exclude;
  uintptr_t user_data;  // GTMENUITEM_USERDATA
  std::vector<MenuItem> subs;
};
struct Menu {
  const char* label;
  std::vector<MenuItem> items;
};
using MenuStrip = std::vector<Menu>;

// Puts the stored English labels back into Converter_menu.
void reset_menu_labels();

// Null when the table is malformed (an item before any menu, a sub-item before any item).
std::unique_ptr<MenuStrip> CreateMenus(const NewMenu* table);
// The item a menu number names, or null (MENUNULL, no item, out of range).
const MenuItem* ItemAddress(const MenuStrip& strip, uint16_t menu_number);

// The command a menu pick names: the item's user data minus MENU_USERDATA_BASE, when that
// is one of the five commands; none for no item, "Scale quality" itself or any other value.
std::optional<MenuCommand> menu_command(const MenuStrip& strip, uint16_t menu_number);
