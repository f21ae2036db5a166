// Startup, the loop and shutdown in order, through the scripted GUI services; and the
// picarello program's own exits.
#include "app/window/startup.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/app_fixture.h"
#include "picture/picture.h"
#include "ui/scripted/scripted_gui.h"
#include "ui/strings.h"

namespace {

using Calls = std::vector<std::string>;

// Plays the window system over a scripted GUI; what it is asked is recorded with the GUI's
// own calls.
class ScriptedWindowSystem final : public WindowSystem {
 public:
  // Keeps a reference, so the ScriptedGui must outlive this object.
  explicit ScriptedWindowSystem(ScriptedGui& scripted) : scripted_(scripted) {}
  // Both label arrays end with a null pointer. Each label is followed by a comma, so the tabs
  // "_Main" and "_Options" are recorded as "make_window(_Main,_Options, " before the format
  // labels.
  void make_window(const char* const* tab_labels, const char* const* format_labels) override {
    std::string call = "make_window(";
    for (const char* const* l = tab_labels; *l != nullptr; ++l) call += std::string(*l) + ",";
    call += " ";
    for (const char* const* l = format_labels; *l != nullptr; ++l) call += std::string(*l) + ",";
    scripted_.calls.push_back(call + ")");
    // Sampled here because shutdown releases the preview, after which the record can no longer
    // show that one was there.
    preview_at_make_window = pic.preview.get();
    // From this call on the program's global gui is the scripted one, so later steps land in the
    // same list of calls as the window system's own.
    set_gui(&scripted_);
  }
  void link_number_fields() override { scripted_.calls.push_back("link_number_fields"); }
  void SetMenuStrip(const MenuStrip* strip) override {
    scripted_.calls.push_back(strip != nullptr ? "SetMenuStrip(strip)" : "SetMenuStrip(null)");
  }
  void DisposeObject() override {
    scripted_.calls.push_back("DisposeObject");
    set_gui(nullptr);
  }
  // A borrowed pointer that outlives the bitmap it names; compare it with null but do not follow
  // it.
  const BitMap* preview_at_make_window = nullptr;

 private:
  ScriptedGui& scripted_;
};

// Notes what the picture record holds each time the loop waits, so a test can tell what
// shutdown had to release.
class WatchingGui final : public ScriptedGui {
 public:
  // Samples before handing over to the scripted Wait. Each wait overwrites the flags, so after a
  // run they tell what was held at the last wait.
  uint32_t Wait(uint32_t signals) override {
    had_source = pic.bitmap != nullptr;
    had_scaled = pic.scaled != nullptr;
    return ScriptedGui::Wait(signals);
  }
  bool had_source = false;
  bool had_scaled = false;
};

// The picture record and gui are globals, so they are reset on both sides of a test to keep one
// run's leftovers out of the next.
class Startup : public testing::Test {
 protected:
  void SetUp() override {
    reset_picture_record();
    set_gui(nullptr);
  }
  void TearDown() override {
    reset_picture_record();
    set_gui(nullptr);
  }
  // Declared before window_system_, which takes a reference to it; members are built in this order
  // and destroyed in reverse.
  WatchingGui scripted_;
  ScriptedWindowSystem window_system_{scripted_};
  TempDir dir_;
};

TEST_F(Startup, RunsItsStepsInOrderThenTheLoopThenShutsDown) {
  EXPECT_EQ(picarello_main(window_system_), 0);
  EXPECT_NE(window_system_.preview_at_make_window, nullptr);  // the placeholder picture
  // The whole list is compared, so an extra, missing or moved call fails the test. With no events
  // queued, the one wait returns 0x1000, a bit of the 0x1100 waited for, and the loop ends after a
  // single pass.
  EXPECT_EQ(scripted_.calls,
            (Calls{"make_window(_Main,_Options, IFF,JP(E)G,PNG,HTML,WebP,AVIF,JPEG XL,TIFF,)", "OpenWindow -> open",
                   "link_number_fields",
                   "SetGadgetAttrs(OBJ_WIDTH_PCT, INTEGER_Number, 100)",
                   "RefreshGList(OBJ_WIDTH_PCT)",
                   "SetGadgetAttrs(OBJ_HEIGHT_PCT, INTEGER_Number, 100)",
                   "RefreshGList(OBJ_HEIGHT_PCT)",
                   "SetGadgetAttrs(OBJ_QUALITY, INTEGER_Number, 80)", "RefreshGList(OBJ_QUALITY)",
                   "SetGadgetAttrs(OBJ_QUALITY_SLIDER, SLIDER_Level, 80)",
                   "RefreshGList(OBJ_QUALITY_SLIDER)", "WindowSignals", "SetMenuStrip(strip)",
                   "Wait(0x1100) -> 0x1000", "HandleInput -> 0x0", "DisposeObject"}));
  EXPECT_EQ(gui, nullptr);
  EXPECT_EQ(pic.preview, nullptr);
}

// After the failed opening no fields are linked, no menu strip is set and nothing is waited for,
// yet the window object is still disposed of and the preview released. The result is 0 here too.
TEST_F(Startup, AWindowThatDoesNotOpenStillShutsDownFully) {
  scripted_.open_window_result = false;
  EXPECT_EQ(picarello_main(window_system_), 0);
  EXPECT_EQ(scripted_.calls, (Calls{"make_window(_Main,_Options, IFF,JP(E)G,PNG,HTML,WebP,AVIF,JPEG XL,TIFF,)",
                                    "OpenWindow -> failed", "DisposeObject"}));
  EXPECT_EQ(pic.preview, nullptr);
}

TEST_F(Startup, ShutdownReleasesTheSourceThePreviewAndTheScaledBitmap) {
  const std::string source = write_picture(dir_, "photo.png", 120, 90);
  const std::string dest = dir_.file("photo.png.iff");
  // Taken in order: the source button gets the first path, and Convert, finding no destination,
  // asks for the second.
  scripted_.file_choices = {source, dest};
  // Load, then convert at the source size: the job leaves a scaled bitmap in the cache.
  scripted_.queue_events({WMHI_GADGETUP | OBJ_SOURCE, WMHI_GADGETUP | OBJ_CONVERT});
  // A batch of its own, so that the loop waits once more after the conversion and WatchingGui can
  // see the bitmaps before shutdown releases them.
  scripted_.queue_events({WMHI_CLOSEWINDOW});
  EXPECT_EQ(picarello_main(window_system_), 0);
  EXPECT_TRUE(std::filesystem::exists(dest));
  EXPECT_TRUE(scripted_.had_source);
  EXPECT_TRUE(scripted_.had_scaled);
  EXPECT_EQ(pic.bitmap, nullptr);
  EXPECT_EQ(pic.preview, nullptr);
  EXPECT_EQ(pic.scaled, nullptr);
}

// The program itself, started as a process: its exit status and what it prints.
struct ProgramRun {
  // Stays -1 when the program could not be started or did not exit normally.
  int status = -1;
  std::string out;
};

// Starts the program through the shell with no environment but env. Program path and entries are
// put in single quotes, so they must not contain one themselves.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& env) {
  std::string command = "env -i";
  for (const std::string& e : env) command += " '" + e + "'";
  command += " '" + program + "' 2>/dev/null";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 256> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
  // The pipe has been read to its end before this wait, so the child cannot be stuck on a full
  // pipe.
  const int status = pclose(pipe);
  // An exit status has eight bits: a program that returns -1 is seen here as 255.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Follows Linux's link to the running executable, so the result does not depend on the current
// directory. The picarello program has to be built into the same folder as the tests.
std::filesystem::path program_beside_tests() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "picarello";
}

TEST(Program, WithoutThePlaceholderPictureSaysSoAndExits255) {
  TempDir dir;
  const std::filesystem::path copy = dir.file("picarello");
  // Copies the executable alone, so the new folder holds no gfx/logo. The offscreen platform below
  // lets the run get past the need for a display.
  std::filesystem::copy_file(program_beside_tests(), copy);
  const ProgramRun run = run_program(copy.string(), {"QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "gfx/logo not found.\n");
}

TEST(Program, WithoutADisplayExitsWithOneLineInsteadOfAnAbort) {
  // None named, a local one without its socket, one that does not answer, X11 asked for.
  const std::vector<std::string> environments[] = {
      {}, {"DISPLAY=:97"}, {"DISPLAY=127.0.0.1:87"}, {"QT_QPA_PLATFORM=xcb"}};
  for (const std::vector<std::string>& env : environments) {
    SCOPED_TRACE(env.empty() ? "no display" : env[0]);
    std::string command = "env -i";
    for (const std::string& e : env) command += " '" + e + "'";
    // The order of the redirections matters: stderr is first sent to the pipe, then stdout is
    // dropped. The other way round both would be dropped.
    command += " '" + program_beside_tests().string() + "' 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string err;
    std::array<char, 256> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) err.append(buffer.data(), n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // One newline means one line of message; a stack of Qt's own diagnostics would raise the
    // count.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("display"), std::string::npos) << err;
    // A second run, because the first one discarded stdout.
    EXPECT_EQ(run_program(program_beside_tests().string(), env).out, "");  // stdout stays empty
  }
}

}  // namespace
