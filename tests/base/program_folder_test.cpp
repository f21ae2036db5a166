// Where the files beside the program are found: in the build tree beside it, in an
// installed tree under ../share/picarello/.
#include "base/program_folder.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(ProgramFolder, BuildTreeBesideInstalledTreeUnderShare) {
  char templ[] = "/tmp/picarello-folder-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const fs::path root = templ;
  // folders to make, the program's folder, the files' folder expected
  const struct {
    std::vector<std::string> make;
    std::string program;
    std::string expected;
  } cases[] = {
      {{"build/bin/gfx"}, "build/bin", "build/bin"},
      {{"usr/bin", "usr/share/picarello/gfx"}, "usr/bin", "usr/share/picarello"},
      {{"moved/to/bin", "moved/to/share/picarello"}, "moved/to/bin", "moved/to/share/picarello"},
      {{"both/bin/gfx", "both/share/picarello"}, "both/bin", "both/bin"},
      {{"bare/bin"}, "bare/bin", "bare/bin"},
      {{"other/bin", "other/share/else"}, "other/bin", "other/bin"},
  };
  for (const auto& c : cases) {
    for (const std::string& folder : c.make) fs::create_directories(root / folder);
    EXPECT_EQ(files_folder_of((root / c.program).string()), (root / c.expected).string())
        << c.program;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
