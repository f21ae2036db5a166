#include "app/console_gui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Captures what the console writes to its error stream.
class Captured {
 public:
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // The stream brings buffer_ and size_ up to date only when it is flushed or closed, so both
    // may be stale before this call.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  // Declared before file_ because members are initialised in this order: after it, these
  // initialisers would overwrite what open_memstream() had stored through the pointers.
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

Requester requester(int image, std::string body, std::string gadgets) {
  Requester r;
  r.image = image;
  r.body = std::move(body);
  r.gadgets = std::move(gadgets);
  return r;
}

TEST(ConsoleGui, TheOverwriteQuestionIsAnsweredByDashY) {
  const Requester question =
      requester(REQIMAGE_QUESTION, "Should I overwrite the current file?", "_Yes|_No");
  {
    Captured err;
    ConsoleGui yes(true, err.file());
    yes.begin("in.png", "out.png");
    EXPECT_EQ(yes.OpenRequester(question), 1);
    EXPECT_FALSE(yes.failed());
    EXPECT_EQ(err.text(), "");
  }
  {
    Captured err;
    ConsoleGui no(false, err.file());
    no.begin("in.png", "out.png");
    EXPECT_EQ(no.OpenRequester(question), 0);
    EXPECT_TRUE(no.failed());
    EXPECT_EQ(err.text(), "picarello-convert: in.png: out.png exists; use -y to replace it\n");
  }
}

TEST(ConsoleGui, AnErrorBecomesOneLineAndFinishedSaysNothing) {
  Captured err;
  ConsoleGui console(false, err.file());
  console.begin("a.gif", "a.png");
  EXPECT_EQ(console.OpenRequester(requester(REQIMAGE_INFO, "Finished", "_Ok")), 0);
  EXPECT_FALSE(console.failed());
  EXPECT_EQ(err.text(), "");

  // The style codes (ESC u, ESC n) vanish, the inner line break becomes a space and the last one
  // is dropped. The second error for the same picture prints nothing.
  console.OpenRequester(
      requester(REQIMAGE_ERROR, "Could not write\n\x1bua.png:\x1bn disk full\n", "_Ok"));
  console.OpenRequester(requester(REQIMAGE_ERROR, "a second error", "_Ok"));
  EXPECT_TRUE(console.failed());
  EXPECT_EQ(err.text(), "picarello-convert: a.gif: Could not write a.png: disk full\n");

  console.begin("b.gif", "b.png");
  EXPECT_FALSE(console.failed());
}

TEST(ConsoleGui, ProgressIsOneLineClearedBeforeAMessageAndAtTheEnd) {
  Captured err;
  ConsoleGui console(false, err.file());
  console.progress(0, 2);
  EXPECT_EQ(err.text(), "") << "progress shows only when enabled";

  console.enable_progress(true);
  console.begin("a.png", "out/a.png");
  console.progress(0, 2);
  console.fail("broken");
  console.begin("b.png", "out/b.png");
  console.progress(1, 2);
  console.clear_progress();
  EXPECT_EQ(err.text(),
            "\rpicarello-convert: 0/2\x1b[K\r\x1b[K"
            "picarello-convert: a.png: broken\n"
            "\rpicarello-convert: 1/2\x1b[K\r\x1b[K");
}

}  // namespace
