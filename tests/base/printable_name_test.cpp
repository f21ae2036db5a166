// Names shown on a terminal or in a label: printable text as it is, everything that could
// steer a terminal escaped, one name one line.
#include "base/printable_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableName, ControlCharactersAndBrokenUtf8AreEscaped) {
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"holiday.png", "holiday.png"},
      {"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600.png", "Gr\u00fc\u00dfe \u65e5\u672c \U0001F600.png"},
      {"back\\slash.png", "back\\slash.png"},  // nothing else to escape: as it is
      {"two\nlines.png", "two\\nlines.png"},
      {"a\tb\rc\ad\be\vf\fg", "a\\tb\\rc\\ad\\be\\vf\\fg"},
      {"\x1b]0;owned\a.png", "\\e]0;owned\\a.png"},  // the terminal's title
      {"\x1b[2J\x1b[31mred", "\\e[2J\\e[31mred"},
      {"del\x7f", "del\\177"},
      {"nul\x01", "nul\\001"},
      {"c1 \xc2\x9b" "31m", "c1 \\302\\23331m"},  // CSI as one C1 character
      {"latin1 \xe4.png", "latin1 \\344.png"},
      {"cut \xe6\x97", "cut \\346\\227"},
      {"overlong \xc0\xaf", "overlong \\300\\257"},
      {"surrogate \xed\xa0\x80", "surrogate \\355\\240\\200"},
      {"escaped\\n\x1b", "escaped\\\\n\\e"},  // a backslash is doubled once anything is escaped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable_name(c.name), c.shown) << c.shown;
    EXPECT_EQ(printable_name(printable_name(c.name)), c.shown) << "escaped once only: " << c.shown;
  }
}

}  // namespace
