/*
 * Turns a flat table of rows into a nested strip of menus, items and sub-items, and a packed menu
 * number back into the item and the command it stands for. The strip keeps the table's string
 * pointers, not copies, so the strings must outlive it. Commands come from an item's user data;
 * its position only serves to find it.
 */
#include "ui/menu.h"

#include <cstddef>

namespace {

// User data less 0x12 gives the command: "Good (Figures)" has 0x16, so 4, MENU_SCALE_FIGURES.
constexpr NewMenu kStoredMenu[9] = {
    {NM_TITLE, "Project", nullptr, 0, 0, 0},
    {NM_ITEM, "About...", "?", 0, 0, 0x12},
    {NM_ITEM, "Quit", "Q", 0, 0, 0x13},
    {NM_TITLE, "Options", nullptr, 0, 0, 0},
    {NM_ITEM, "Scale quality", nullptr, 0, 0, MENU_SCALE},
    // A radio group: each sub-item excludes the other two (every bit but its own).
    {NM_SUB, "Poor", nullptr, CHECKIT, static_cast<int32_t>(0xfffffffe), 0x14},
    {NM_SUB, "Good (Photos)", nullptr, CHECKIT | CHECKED, static_cast<int32_t>(0xfffffffd), 0x15},
    {NM_SUB, "Good (Figures)", nullptr, CHECKIT, static_cast<int32_t>(0xfffffffb), 0x16},
    {NM_END, nullptr, nullptr, 0, 0, 0},
};

}  // namespace

NewMenu Converter_menu[9] = {
    kStoredMenu[0], kStoredMenu[1], kStoredMenu[2], kStoredMenu[3], kStoredMenu[4],
    kStoredMenu[5], kStoredMenu[6], kStoredMenu[7], kStoredMenu[8],
};

void reset_menu_labels() {
  for (std::size_t row = 0; row < std::size(kStoredMenu); ++row) {
    // Only labels are put back, row by row; both tables must keep the same row order.
    Converter_menu[row].nm_Label = kStoredMenu[row].nm_Label;
  }
}

std::unique_ptr<MenuStrip> CreateMenus(const NewMenu* table) {
  if (table == nullptr) return nullptr;
  auto strip = std::make_unique<MenuStrip>();
  // NM_END is the only stop, so a table without it would be read past its end.
  for (const NewMenu* row = table; row->nm_Type != NM_END; ++row) {
    MenuItem item{row->nm_Label,         row->nm_CommKey,  row->nm_Flags,
                  row->nm_MutualExclude, row->nm_UserData, {}};
    switch (row->nm_Type) {
      case NM_TITLE:
        strip->push_back(Menu{row->nm_Label, {}});
        break;
      case NM_ITEM:
        if (strip->empty()) return nullptr;
        strip->back().items.push_back(std::move(item));
        break;
      case NM_SUB:
        // A sub-item joins the last item of the last menu, so row order alone decides its parent.
        if (strip->empty() || strip->back().items.empty()) return nullptr;
        strip->back().items.back().subs.push_back(std::move(item));
        break;
      default:
        return nullptr;
    }
  }
  return strip;
}

// Example: 0x0801 unpacks to menu 1, item 0, sub-item 1, which is "Good (Photos)" in a strip built
// from Converter_menu. The pointer goes into the strip and is valid only while the strip stays
// unchanged.
const MenuItem* ItemAddress(const MenuStrip& strip, uint16_t menu_number) {
  if (menu_number == MENUNULL) return nullptr;
  const uint16_t menu = MENUNUM(menu_number);
  const uint16_t item = ITEMNUM(menu_number);
  const uint16_t sub = SUBNUM(menu_number);
  if (menu == NOMENU || item == NOITEM || menu >= strip.size()) return nullptr;
  const std::vector<MenuItem>& items = strip[menu].items;
  if (item >= items.size()) return nullptr;
  if (sub == NOSUB) return &items[item];
  if (sub >= items[item].subs.size()) return nullptr;
  return &items[item].subs[sub];
}

std::optional<MenuCommand> menu_command(const MenuStrip& strip, uint16_t menu_number) {
  const MenuItem* item = ItemAddress(strip, menu_number);
  // User data is unsigned, so a value below the base would wrap in the subtraction; MENU_SCALE
  // (0x11) stops here.
  if (item == nullptr || item->user_data < MENU_USERDATA_BASE) return std::nullopt;
  switch (item->user_data - MENU_USERDATA_BASE) {
    case MENU_ABOUT:
      return MENU_ABOUT;
    case MENU_QUIT:
      return MENU_QUIT;
    case MENU_SCALE_POOR:
      return MENU_SCALE_POOR;
    case MENU_SCALE_PHOTOS:
      return MENU_SCALE_PHOTOS;
    case MENU_SCALE_FIGURES:
      return MENU_SCALE_FIGURES;
    default:
      return std::nullopt;
  }
}
