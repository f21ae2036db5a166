/*
 * Checks the text and return values that the console side of the converter gives for known input,
 * without running the program. The helpers that build a line are called with fixed jobs, results
 * and options, and their whole return value is compared. ConsoleLines writes to a stream held in
 * memory, so the exact bytes, carriage returns and erase sequences included, can be compared after
 * a sequence of calls. That sequence matters: progress is enabled first, then begun, then a source
 * is started, and a failure is reported in between.
 */
#include "app/cli/console_gui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Captures what the console writes to its error stream.
class Captured {
 public:
  // The initialisers run in the order the fields are declared, so buffer_ and size_ get their null
  // and zero before open_memstream stores its own values there. With file_ declared first they
  // would be wiped again.
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    // Closing flushes into the buffer and may move it, so the free has to come second.
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // A memory stream brings buffer_ and size_ up to date only on a flush or close, so reading
    // them without this could miss the latest writes.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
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

TEST(ConsoleGui, TheOverwriteQuestionIsAnsweredByDashYAndNothingIsPrinted) {
  const Requester question =
      requester(REQIMAGE_QUESTION, "Should I overwrite the current file?", "_Yes|_No");
  // The return value is the button chosen: 1 for yes, 0 for no. The last case below shows that the
  // flag answers questions only, since an error requester still gives 0.
  EXPECT_EQ(ConsoleGui(true).OpenRequester(question), 1);
  EXPECT_EQ(ConsoleGui(false).OpenRequester(question), 0);
  EXPECT_EQ(ConsoleGui(false).OpenRequester(requester(REQIMAGE_INFO, "Finished", "_Ok")), 0);
  EXPECT_EQ(ConsoleGui(true).OpenRequester(requester(REQIMAGE_ERROR, "broken", "_Ok")), 0);
}

TEST(ConsoleGui, AJobsMessageBecomesOnePlainLine) {
  // Line breaks turn into spaces, an escape byte goes together with the letter after it, and the
  // break at the end leaves no trailing space.
  EXPECT_EQ(requester_line("Could not write\n\x1bua.png:\x1bn disk full\n"),
            "Could not write a.png: disk full");
}

// Each outcome says why in its own words, or nothing when the conversion did not fail.
TEST(ConsoleGui, FailureReasonsFollowTheOutcome) {
  ConversionJob job;
  job.source = "in.png";
  job.destination = "out/in.png";
  job.clashes_with = "other/in.gif";
  CliOptions options;
  struct Case {
    BatchOutcome outcome;
    std::string reason;
    std::string line;
    bool failure;
  };
  // A load failure without a reason falls back to a fixed text, a declined overwrite ignores the
  // question it was given and points to -y, and a line break inside a reason becomes a space.
  const Case cases[] = {
      {BatchOutcome::Written, "", "", false},
      {BatchOutcome::Skipped, "", "", false},
      {BatchOutcome::Stopped, "", "", false},
      {BatchOutcome::Clash, "", "out/in.png is also the output of other/in.gif; not written", true},
      {BatchOutcome::LoadFailed, "damaged data: x", "cannot load: damaged data: x", true},
      {BatchOutcome::LoadFailed, "", "cannot load: not a picture", true},
      {BatchOutcome::SizeZero, "",
       "the size comes out as 1 x 0 pixels (source 640 x 480); nothing written", true},
      {BatchOutcome::Declined, "Should I overwrite?", "out/in.png exists; use -y to replace it",
       true},
      {BatchOutcome::WriteFailed, "Cannot write out/in.png:\ndisk is full",
       "Cannot write out/in.png: disk is full", true},
      {BatchOutcome::ScaleFailed, "", "not written", true},
  };
  for (const Case& c : cases) {
    BatchResult result;
    result.outcome = c.outcome;
    result.reason = c.reason;
    result.source_width = 640;
    result.source_height = 480;
    // Only the SizeZero line shows these numbers, as 1 x 0.
    result.requested = {1, 0};
    EXPECT_EQ(failure_reason(job, result, options), c.line) << c.line;
    EXPECT_EQ(counts_as_failure(result, options), c.failure) << c.line;
  }
}

TEST(ConsoleGui, DryRunLinesSayWhatWouldHappenToAnExistingFile) {
  ConversionJob job;
  job.source = "a.png";
  job.destination = "out/a.jpg";
  BatchResult result;
  result.outcome = BatchOutcome::Written;
  result.fitted = {320, 240};
  CliOptions options;
  options.format = PictureFormat::JPEG;
  options.dry_run = true;
  EXPECT_EQ(dry_run_line(job, result, options), "a.png -> out/a.jpg: JPEG, 320 x 240");
  EXPECT_FALSE(counts_as_failure(result, options));

  // From here the same result is judged by the options alone: no option refuses, overwrite
  // replaces, skip_existing skips. Only the refusal counts as a failure, although the outcome
  // still says Written.
  result.destination_exists = true;
  EXPECT_EQ(dry_run_line(job, result, options),
            "a.png -> out/a.jpg: JPEG, 320 x 240, exists, refused");
  EXPECT_TRUE(counts_as_failure(result, options)) << "the real run would refuse it";
  options.overwrite = true;
  EXPECT_EQ(dry_run_line(job, result, options), "a.png -> out/a.jpg: JPEG, 320 x 240, replaces");
  EXPECT_FALSE(counts_as_failure(result, options));
  options.overwrite = false;
  options.skip_existing = true;
  result.outcome = BatchOutcome::Skipped;
  EXPECT_EQ(dry_run_line(job, result, options),
            "a.png -> out/a.jpg: JPEG, 320 x 240, exists, skipped");
  EXPECT_FALSE(counts_as_failure(result, options));
}

TEST(ConsoleGui, ANameTooLongForTheTerminalLosesItsMiddle) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::string shortened;
  };
  // The name has 18 characters, so 18 columns leave it whole. With 9, the ellipsis takes one and 4
  // + 4 remain; with 4, the odd one of the 3 that remain goes to the front.
  const Case cases[] = {
      {"photos/holiday.png", 40, "photos/holiday.png"},
      {"photos/holiday.png", 18, "photos/holiday.png"},
      {"photos/holiday.png", 9, "phot\u2026.png"},
      {"photos/holiday.png", 1, "\u2026"},
      {"\u00e4\u00f6\u00fc\u00df\u00e4\u00f6\u00fc", 4, "\u00e4\u00f6\u2026\u00fc"},  // UTF-8 is cut between characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shorten_middle(c.text, c.columns), c.shortened) << c.text << " " << c.columns;
  }
}

TEST(ConsoleGui, TheProgressLineFitsTheTerminal) {
  EXPECT_EQ(progress_line(0, 12, "a.png", std::nullopt, 80), "picarello-convert: 0/12  a.png");
  // 75 seconds read as 1:15, and 3725 = 3600 + 2 * 60 + 5 as 1:02:05.
  EXPECT_EQ(progress_line(3, 12, "a.png", 75.0, 80), "picarello-convert: 3/12  a.png  1:15 left");
  EXPECT_EQ(progress_line(3, 12, "a.png", 3725.0, 80),
            "picarello-convert: 3/12  a.png  1:02:05 left");
  const std::string name = "a/very/long/folder/name/and/a/picture-with-a-long-name.png";
  const std::string line = progress_line(3, 12, name, 5.0, 50);
  // Of the 49 usable columns, 25 go to the count before the name and 11 to the time after it,
  // which leaves 13 for the name: 6, the ellipsis and 6.
  EXPECT_EQ(line, "picarello-convert: 3/12  a/very\u2026me.png  0:05 left");
  EXPECT_EQ(line.size() - 2, 49u) << "one column stays free; the ellipsis is 3 bytes";
}

TEST(ConsoleGui, AFailureClearsTheProgressLineAndShowsItAgain) {
  Captured err;
  ConsoleLines off(err.file());
  off.begin_progress(2);
  off.started("a.png");
  off.fail("a.png", "broken");
  EXPECT_EQ(err.text(), "picarello-convert: a.png: broken\n") << "no progress unless enabled";

  Captured tty;
  ConsoleLines console(tty.file());
  console.enable_progress(true, 80);
  console.begin_progress(2);
  console.started("a.png");
  console.fail("a.png", "broken");
  console.clear_progress();
  // Each drawing starts with a carriage return and erases to the end of the line. The failure
  // wipes the progress, prints its own line and draws the progress again; the count stays at 0
  // because no source was finished.
  EXPECT_EQ(tty.text(),
            "\rpicarello-convert: 0/2\x1b[K"
            "\rpicarello-convert: 0/2  a.png\x1b[K\r\x1b[K"
            "picarello-convert: a.png: broken\n"
            "\rpicarello-convert: 0/2  a.png\x1b[K\r\x1b[K");
}

// What a name holds reaches the terminal escaped, in the refusal, the progress line and the
// dry run; a refusal stays one line.
TEST(ConsoleGui, NamesThatWouldSteerTheTerminalAreShownEscaped) {
  // The name holds a line break, a title sequence, a screen clear, the two-byte UTF-8 form of a C1
  // control and a byte that is not valid UTF-8. The last three bytes come out in octal, so 0xc2
  // reads as \302.
  const std::string hostile = "a\nfake: line\x1b]0;title\a\x1b[2J\xc2\x9b\xff.png";
  const std::string shown = "a\\nfake: line\\e]0;title\\a\\e[2J\\302\\233\\377.png";
  Captured tty;
  ConsoleLines console(tty.file());
  console.enable_progress(true, 200);
  console.begin_progress(1);
  console.started(hostile);
  // The name is also inside the reason, so both parts of the line have to be escaped.
  console.fail(hostile, "cannot load: " + hostile);
  console.clear_progress();
  EXPECT_EQ(tty.text(),
            "\rpicarello-convert: 0/1\x1b[K"
            "\rpicarello-convert: 0/1  " + shown + "\x1b[K\r\x1b[K"
            "picarello-convert: " + shown + ": cannot load: " + shown + "\n"
            "\rpicarello-convert: 0/1  " + shown + "\x1b[K\r\x1b[K");

  ConversionJob job;
  job.source = hostile;
  job.destination = "out/" + hostile;
  BatchResult result;
  result.outcome = BatchOutcome::Declined;
  CliOptions options;
  // Declined builds its text from the destination, which makes this a check of a second path by
  // which a name reaches the terminal.
  EXPECT_EQ(failure_reason(job, result, options).find('\x1b'), std::string::npos);
  result.outcome = BatchOutcome::Written;
  result.fitted = {7, 5};
  options.format = PictureFormat::PNG;
  EXPECT_EQ(dry_run_line(job, result, options), shown + " -> out/" + shown + ": PNG, 7 x 5");
}

}  // namespace
