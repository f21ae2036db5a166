// The preview box: sources fitted into 160 x 120 by the system scaler, and the placeholder
// picture read from beside the program.
#include "picture/preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "picture/datatypes.h"
// rgb_picture, rgb_at, pixel, write_file: the picture helpers the job tests share.
#include "tests/job/job_fixture.h"

namespace {

using namespace job;

// A source size and the size its preview must have inside the 160 x 120 box.
struct FitCase {
  uint32_t source_width, source_height;
  int32_t width, height;  // the fitted box
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of FitCase.
// Failures then name the source size instead of raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) {
  *os << c.source_width << "x" << c.source_height;
}

class PreviewFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(PreviewFit, KeepsTheAspectRatioAndWritesTheBoxBack) {
  const FitCase& c = GetParam();
  BitMapPtr source = rgb_picture(c.source_width, c.source_height);
  // Both go in as the box available and come back as the size used.
  int32_t w = 160;
  int32_t h = 120;
  BitMapPtr preview = create_preview(source.get(), static_cast<int32_t>(c.source_width), &w, &h);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(w, c.width);
  EXPECT_EQ(h, c.height);
  EXPECT_EQ(static_cast<int32_t>(preview->width), c.width);
  EXPECT_EQ(static_cast<int32_t>(preview->height), c.height);
  EXPECT_EQ(preview->depth, 24u);
  // Nearest neighbour: the first pixel comes from the source's first cell.
  bool from_first_cell = false;
  // The cell is the block of source pixels that shrinks into one preview pixel: for 640 x 480 it
  // spans 0 to 4 each way. One match is enough, so the scaler may pick whichever pixel of the cell
  // it likes. rgb_at works from coordinates alone, so a step past a 1-pixel side reads no bitmap.
  for (uint32_t y = 0; y <= c.source_height / static_cast<uint32_t>(c.height); ++y) {
    for (uint32_t x = 0; x <= c.source_width / static_cast<uint32_t>(c.width); ++x) {
      from_first_cell |= pixel(preview.get(), 0, 0) == rgb_at(x, y);
    }
  }
  EXPECT_TRUE(from_first_cell);
}

// Covers shrinking, enlarging (100 x 50 grows to 160 x 80) and rounding down: 333 * 120 / 250 is
// 159.84 and gives 159.
INSTANTIATE_TEST_SUITE_P(Sizes, PreviewFit,
                         ::testing::Values(FitCase{640, 480, 160, 120}, FitCase{800, 200, 160, 40},
                                           FitCase{100, 400, 30, 120}, FitCase{333, 250, 159, 120},
                                           FitCase{100, 50, 160, 80}, FitCase{160, 120, 160, 120},
                                           // A side that would be 0 becomes 1.
                                           FitCase{1, 1000, 1, 120}, FitCase{2000, 1, 160, 1}));

// At a ratio of 1 the pixels must come out unchanged, yet in a bitmap of their own. Steps of 17
// and 13 sample the area, including the first and last rows.
TEST(Preview, ASourceThatFitsExactlyStillGoesThroughTheScaler) {
  BitMapPtr source = rgb_picture(160, 120);
  int32_t w = 160;
  int32_t h = 120;
  BitMapPtr preview = create_preview(source.get(), 160, &w, &h);
  ASSERT_NE(preview, nullptr);
  EXPECT_NE(preview.get(), source.get());
  for (uint32_t y = 0; y < 120; y += 17) {
    for (uint32_t x = 0; x < 160; x += 13) EXPECT_EQ(pixel(preview.get(), x, y), rgb_at(x, y));
  }
}

TEST(Preview, BadArgumentsGiveNone) {
  BitMapPtr source = rgb_picture(10, 10);
  int32_t w = 160;
  int32_t h = 120;
  EXPECT_EQ(create_preview(nullptr, 10, &w, &h), nullptr);
  EXPECT_EQ(create_preview(source.get(), 0, &w, &h), nullptr);
  EXPECT_EQ(create_preview(source.get(), -5, &w, &h), nullptr);
  int32_t zero = 0;
  EXPECT_EQ(create_preview(source.get(), 10, &zero, &h), nullptr);
  EXPECT_EQ(create_preview(source.get(), 10, &w, &zero), nullptr);
  EXPECT_EQ(create_preview(source.get(), 10, nullptr, &h), nullptr);
}

// The preview and the program directory are global state, so each test starts with no preview and
// puts the default directory back afterwards.
class Logo : public ::testing::Test {
 protected:
  void SetUp() override { pic.preview.reset(); }
  // Also called by hand between the steps of a test, so it must bear being run twice. The
  // error_code form of remove_all keeps a folder that is already gone from throwing.
  void TearDown() override {
    pic.preview.reset();
    set_program_directory(nullptr);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  // A program directory of our own with the given gfx/preview content.
  void program_folder_with(const char* content) {
    // mkdtemp replaces the X's in place, hence a writable array and not a string literal.
    char templ[] = "/tmp/picarello-logo-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    // With null content even the gfx folder is missing.
    if (content != nullptr) {
      std::filesystem::create_directory(dir_ / "gfx");
      write_file(dir_ / "gfx" / "preview", content);
    }
    set_program_directory(dir_.c_str());
  }
  std::filesystem::path dir_;
};

TEST_F(Logo, LoadsThePlaceholderBesideTheProgram) {
  set_program_directory(nullptr);
  EXPECT_EQ(program_file("gfx/preview"),
            (std::filesystem::path(program_directory()) / "gfx/preview").string());
  // Cleared so that the check below shows loadlogo set it.
  screen = nullptr;
  loadlogo();
  ASSERT_NE(pic.preview, nullptr) << program_file("gfx/preview");
  EXPECT_EQ(pic.preview->width, 160u);
  EXPECT_EQ(pic.preview->height, 120u);
  EXPECT_EQ(pic.preview->depth, 24u);
  EXPECT_NE(screen, nullptr);
  // The logo beside it is a picture too.
  DecodedPicture logo;
  std::string reason;
  EXPECT_TRUE(decode_picture(program_file("gfx/logo").c_str(), &logo, &reason)) << reason;
  EXPECT_GT(logo.width, logo.height * 3);
}

// Three stages of failure: no file, a file of no known format, and one that is recognised as PNG
// but has no content. TearDown between them removes the old folder before dir_ is overwritten.
TEST_F(Logo, MissingOrDamagedPlaceholderLeavesThePreviewEmpty) {
  program_folder_with(nullptr);
  loadlogo();
  EXPECT_EQ(pic.preview, nullptr);
  TearDown();
  program_folder_with("not a picture at all");
  loadlogo();
  EXPECT_EQ(pic.preview, nullptr);
  TearDown();
  program_folder_with("\x89PNG\r\n\x1a\n");  // a signature and nothing after it
  loadlogo();
  EXPECT_EQ(pic.preview, nullptr);
}

}  // namespace
