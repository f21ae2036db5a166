// A name as it may be shown: a file name's bytes reach a terminal (or a label) unchanged
// only when they are printable text. Control characters (C0, DEL, C1) and bytes that are not
// valid UTF-8 could set the terminal's title, clear or recolour it, or fake further lines.
#pragma once

#include <string>
#include <string_view>

// The name itself when it holds nothing to escape. Otherwise each such character is written
// as a backslash escape (\n, \t, \e, ... or \ooo for each of its bytes) and every backslash
// is doubled, so that the shown form stands for one name only. Never holds a line break.
std::string printable_name(std::string_view name);
