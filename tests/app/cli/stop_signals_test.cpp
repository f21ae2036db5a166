// picarello-convert's signals: a second one ends the program at once, and the hidden
// temporaries of the conversions in hand go with it.
#include "app/cli/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "convert/dos_file.h"
#include "base/stop_request.h"

namespace {

namespace fs = std::filesystem;

TEST(StopSignals, ASecondSignalEndsAtOnceAndLeavesNoTemporary) {
  for (const int second : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(second);
    std::string pattern = (fs::path(testing::TempDir()) / "picarello-signals-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const pid_t pid = fork();
    if (pid == 0) {
      catch_stop_signals();
      BPTR files[2] = {Open((dir / "a.png").c_str(), MODE_NEWFILE), Open((dir / "b.png").c_str(), MODE_NEWFILE)};
      if (files[0] == nullptr || files[1] == nullptr) _exit(3);
      FWrite(files[0], "half", 4, 1);
      raise(SIGINT);
      if (!stop_requested()) _exit(4);
      raise(second);
      _exit(5);  // not reached: the second signal ends the program
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == second) << status;
    EXPECT_TRUE(fs::is_empty(dir)) << fs::begin(fs::directory_iterator(dir))->path();
    fs::remove_all(dir);
  }
}

}  // namespace
