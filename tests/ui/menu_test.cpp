// The menu strip made from Converter_menu, and menu numbers decoded back to commands.
#include "ui/menu.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Builds menu strips from NewMenu tables with CreateMenus and checks their shape, then turns
// packed 16-bit menu numbers back into items with ItemAddress and into commands with menu_command.
// Converter_menu serves the shape test and the parameterised decoding cases, while small local
// tables cover rows in an impossible order and user data that stands for no command. The labels in
// Converter_menu are shared and change when a catalog is loaded, so the shape test resets them
// before it compares English texts.
TEST(Menu, StripHasProjectAndOptionsWithTheScaleQualityRadioGroup) {
  reset_menu_labels();
  auto strip = CreateMenus(Converter_menu);
  ASSERT_NE(strip, nullptr);
  ASSERT_EQ(strip->size(), 2u);
  const Menu& project = (*strip)[0];
  const Menu& options = (*strip)[1];
  EXPECT_STREQ(project.label, "Project");
  ASSERT_EQ(project.items.size(), 2u);
  EXPECT_STREQ(project.items[0].label, "About...");
  EXPECT_STREQ(project.items[0].command_key, "?");
  EXPECT_STREQ(project.items[1].label, "Quit");
  EXPECT_STREQ(project.items[1].command_key, "Q");
  EXPECT_STREQ(options.label, "Options");
  ASSERT_EQ(options.items.size(), 1u);
  EXPECT_STREQ(options.items[0].label, "Scale quality");
  // Refers into the strip, which has to outlive it.
  const std::vector<MenuItem>& subs = options.items[0].subs;
  ASSERT_EQ(subs.size(), 3u);
  const char* labels[] = {"Poor", "Good (Photos)", "Good (Figures)"};
  const uint16_t flags[] = {CHECKIT, CHECKIT | CHECKED, CHECKIT};
  // For the second choice i is 1, so the expected mask is ~(1 << 1), or 0xfffffffd.
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(subs[i].label, labels[i]);
    EXPECT_EQ(subs[i].flags, flags[i]);
    // Each excludes the other two: every bit but its own.
    EXPECT_EQ(static_cast<uint32_t>(subs[i].mutual_exclude), ~(1u << i));
  }
}

TEST(Menu, MalformedTablesMakeNoStrip) {
  // An item before any title has no menu to belong to.
  const NewMenu item_first[] = {{NM_ITEM, "x", nullptr, 0, 0, 0},
                                {NM_END, nullptr, nullptr, 0, 0, 0}};
  // A sub-item directly after a title has no item to hang from.
  const NewMenu sub_first[] = {{NM_TITLE, "t", nullptr, 0, 0, 0},
                               {NM_SUB, "x", nullptr, 0, 0, 0},
                               {NM_END, nullptr, nullptr, 0, 0, 0}};
  EXPECT_EQ(CreateMenus(item_first), nullptr);
  EXPECT_EQ(CreateMenus(sub_first), nullptr);
  EXPECT_EQ(CreateMenus(nullptr), nullptr);
}

// One case states two results: the item ItemAddress finds, known by its user data, and the command
// menu_command gives. They are separate because an item can exist without a command.
struct PickCase {
  uint16_t menu_number;
  std::optional<MenuCommand> command;
  uintptr_t user_data;  // 0: no item
};

// GoogleTest finds this overload by argument-dependent lookup and prints the packed number in
// place of the raw bytes of the struct.
void PrintTo(const PickCase& c, std::ostream* os) {
  *os << "menu number 0x" << std::hex << c.menu_number;
}

class MenuPick : public ::testing::TestWithParam<PickCase> {};

TEST_P(MenuPick, DecodesToTheItemsCommand) {
  auto strip = CreateMenus(Converter_menu);
  ASSERT_NE(strip, nullptr);
  const PickCase& c = GetParam();
  const MenuItem* item = ItemAddress(*strip, c.menu_number);
  // Zero marks a number that must lead to no item, so a case cannot describe an existing item
  // whose user data is zero.
  if (c.user_data == 0) {
    EXPECT_EQ(item, nullptr);
  } else {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->user_data, c.user_data);
  }
  EXPECT_EQ(menu_command(*strip, c.menu_number), c.command);
}

// The low five bits hold the menu, the next six the item and the top five the sub-item: 0x1001 is
// 2 << 11 | 0 << 5 | 1, and 0xF800 has all sub-item bits set, meaning none. The last cases go one
// past the end of the menus, the items and the sub-items, or ask for a sub-item of About, which
// has none.
INSTANTIATE_TEST_SUITE_P(
    Cases, MenuPick,
    ::testing::Values(PickCase{FULLMENUNUM(0, 0, NOSUB), MENU_ABOUT, 0x12},
                      PickCase{FULLMENUNUM(0, 1, NOSUB), MENU_QUIT, 0x13},
                      // "Scale quality" itself carries 0x11: no command.
                      PickCase{FULLMENUNUM(1, 0, NOSUB), std::nullopt, 0x11},
                      PickCase{FULLMENUNUM(1, 0, 0), MENU_SCALE_POOR, 0x14},
                      PickCase{FULLMENUNUM(1, 0, 1), MENU_SCALE_PHOTOS, 0x15},
                      PickCase{FULLMENUNUM(1, 0, 2), MENU_SCALE_FIGURES, 0x16},
                      // The packed form itself: menu 1, item 0, sub 2 is 0x1001.
                      PickCase{0x1001, MENU_SCALE_FIGURES, 0x16},
                      PickCase{0xF800 | (0 << 5) | 0, MENU_ABOUT, 0x12},
                      PickCase{MENUNULL, std::nullopt, 0},
                      PickCase{FULLMENUNUM(NOMENU, NOITEM, NOSUB), std::nullopt, 0},
                      PickCase{FULLMENUNUM(0, NOITEM, NOSUB), std::nullopt, 0},
                      PickCase{FULLMENUNUM(2, 0, NOSUB), std::nullopt, 0},
                      PickCase{FULLMENUNUM(0, 2, NOSUB), std::nullopt, 0},
                      PickCase{FULLMENUNUM(0, 0, 0), std::nullopt, 0},
                      PickCase{FULLMENUNUM(1, 0, 3), std::nullopt, 0}));

TEST(Menu, UserDataOutsideTheCommandsDoesNothing) {
  // The items of Converter_menu carry 0x11 to 0x16, so 0x10 and 0x17 lie one step outside at
  // either end.
  const NewMenu table[] = {{NM_TITLE, "t", nullptr, 0, 0, 0},
                           {NM_ITEM, "low", nullptr, 0, 0, 0x10},
                           {NM_ITEM, "high", nullptr, 0, 0, 0x17},
                           {NM_ITEM, "none", nullptr, 0, 0, 0},
                           {NM_END, nullptr, nullptr, 0, 0, 0}};
  auto strip = CreateMenus(table);
  ASSERT_NE(strip, nullptr);
  for (uint16_t item = 0; item < 3; ++item) {
    EXPECT_EQ(menu_command(*strip, FULLMENUNUM(0, item, NOSUB)), std::nullopt) << item;
  }
}

}  // namespace
