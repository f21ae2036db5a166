// The checked-in fixtures of tests/picture/data/: a picture file made by another program
// and, beside it, that program's own decode as raw RGBA rows (see make_fixtures.py there).
#pragma once

#include <string>
#include <vector>

#include "fixtures.h"

namespace fixtures {

struct Reference {
  std::vector<uint8_t> file;
  std::vector<Rgb> pixels;  // the reference decode, put over white
};

inline std::string data_path(const std::string& folder, const std::string& name) {
  return std::string(PICARELLO_SOURCE_DIR) + "/tests/picture/data/" + folder + "/" + name;
}

inline Reference reference(const std::string& folder, const std::string& name) {
  Reference r;
  r.file = read_file(data_path(folder, name));
  const std::vector<uint8_t> rgba = read_file(data_path(folder, name.substr(0, name.rfind('.')) + ".rgba"));
  EXPECT_FALSE(r.file.empty()) << name;
  EXPECT_FALSE(rgba.empty()) << name;
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4)
    r.pixels.push_back({over_white_ref(rgba[i], rgba[i + 3]), over_white_ref(rgba[i + 1], rgba[i + 3]),
                        over_white_ref(rgba[i + 2], rgba[i + 3])});
  return r;
}

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace fixtures
