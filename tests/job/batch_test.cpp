// The batch engine in the process: what its callbacks see and what it writes, for one worker
// and for several.
#include "job/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/stop_request.h"
#include "job/save.h"
#include "tests/app/app_fixture.h"

namespace {

// A file that cannot be opened gives an empty string, which lets items without output take part in
// the comparisons below.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Says yes to every question, and counts them.
class Answers final : public RequesterServices {
 public:
  // The counter belongs to the caller and is shared by all instances of a run, hence atomic:
  // several workers may ask at once.
  explicit Answers(std::atomic<int>* questions) : questions_(questions) {}
  std::optional<int> OpenRequester(const Requester& requester) override {
    // Other requesters are answered with 0 and are not counted.
    if (requester.image != REQIMAGE_QUESTION) return 0;
    questions_->fetch_add(1);
    return 1;
  }

 private:
  std::atomic<int>* questions_;
};

// What one call of run_batch showed: its results, plus the item indices in the order in which each
// callback received them.
struct BatchRun {
  std::vector<BatchResult> results;
  std::vector<std::size_t> started, finished, in_order;
  unsigned services_made = 0;
  int questions = 0;
};

// Runs the batch with callbacks that record into r. They append to plain vectors without a lock,
// so this relies on run_batch not making these calls at the same time. They also hold references
// to locals, so nothing may call them once this has returned.
BatchRun run(const std::vector<BatchItem>& items, BatchSettings settings) {
  BatchRun r;
  std::atomic<int> questions{0};
  BatchCallbacks callbacks;
  callbacks.make_services = [&](unsigned) {
    ++r.services_made;
    return std::make_unique<Answers>(&questions);
  };
  callbacks.started = [&](std::size_t i, unsigned) { r.started.push_back(i); };
  callbacks.finished = [&](std::size_t i, const BatchResult&) { r.finished.push_back(i); };
  callbacks.in_order = [&](std::size_t i, const BatchResult&) { r.in_order.push_back(i); };
  r.results = run_batch(items, settings, callbacks);
  // Read only after run_batch has returned, when the count is final.
  r.questions = questions.load();
  return r;
}

class Batch : public testing::Test {
 protected:
  // Prepares seven items of different sizes: item i is 20 + 9i by 30 - i, so item 3 is 47 x 27 and
  // item 6 is 74 x 24. Three are then made special: item 2 has no source file, item 4 is marked as
  // a clash, and item 5 has a destination that already exists.
  void SetUp() override {
    for (int i = 0; i < 7; ++i) {
      BatchItem item;
      item.source = write_picture(dir_, "in" + std::to_string(i) + ".png", 20 + 9 * i, 30 - i);
      item.destination = dir_.file("out" + std::to_string(i) + ".jpg");
      items_.push_back(item);
    }
    items_[2].source = dir_.file("missing.png");
    items_[4].clash = true;
    std::ofstream(items_[5].destination) << "old";
    settings_.conversion.format = PictureFormat::JPEG;
    // Asks for half the source size in whole numbers: 47 x 27 gives 23 x 13.
    settings_.requested_size = [](uint32_t w, uint32_t h) {
      return BatchSize{static_cast<int32_t>(w / 2), static_cast<int32_t>(h / 2)};
    };
  }
  TempDir dir_;
  std::vector<BatchItem> items_;
  BatchSettings settings_;
};

// Whatever the number of workers, every item is reported once to each callback, in_order
// in the order of the items, the results are the same, and so are the files.
TEST_F(Batch, AnyNumberOfWorkersGivesTheSameResultsAndOrder) {
  // The contents of all seven destinations, keyed by the number of workers.
  std::map<unsigned, std::vector<std::string>> files;
  for (const unsigned jobs : {1u, 3u, 16u}) {
    SCOPED_TRACE(jobs);
    // Outputs of the previous pass are removed, otherwise each would count as an existing
    // destination and raise a question of its own. Item 5 is put back to its old contents instead,
    // so that every pass asks exactly once.
    for (const BatchItem& item : items_) {
      if (item.destination != items_[5].destination) std::filesystem::remove(item.destination);
    }
    std::ofstream(items_[5].destination) << "old";
    settings_.jobs = jobs;
    const BatchRun r = run(items_, settings_);
    // No more services are made than there are items: 16 workers for seven items give 7.
    EXPECT_EQ(r.services_made, std::min<unsigned>(jobs, 7));
    ASSERT_EQ(r.results.size(), 7u);
    EXPECT_EQ(r.in_order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    // With several workers the order of finishing is open, so only the seven distinct indices are
    // checked here, not their sequence.
    EXPECT_EQ(std::set<std::size_t>(r.finished.begin(), r.finished.end()).size(), 7u);
    EXPECT_EQ(r.started.size(), 7u);
    EXPECT_EQ(r.questions, 1) << "only the existing destination asks";
    // Item 5 is Written although its destination exists, since Answers agrees to replacing it.
    const BatchOutcome expected[] = {BatchOutcome::Written, BatchOutcome::Written,
                                     BatchOutcome::LoadFailed, BatchOutcome::Written,
                                     BatchOutcome::Clash, BatchOutcome::Written,
                                     BatchOutcome::Written};
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(r.results[i].outcome, expected[i]) << i;
    }
    // Item 6 is 20 + 9 x 6 = 74 wide, and half of that is 37.
    EXPECT_EQ(r.results[6].source_width, 74u);
    EXPECT_EQ(r.results[6].requested.width, 37);
    EXPECT_FALSE(r.results[2].reason.empty());
    // Items 2 and 4 write no file and read as empty strings, so a stray output in one pass would
    // also show as a difference.
    for (const BatchItem& item : items_) files[jobs].push_back(read_file(item.destination));
  }
  EXPECT_EQ(files[1], files[3]);
  EXPECT_EQ(files[1], files[16]);
  // Equal contents alone would also hold if every pass had left the old file in place.
  EXPECT_NE(files[1][5], "old");
}

TEST_F(Batch, ADryRunWritesNothingAndSaysWhatWouldBeMade) {
  settings_.dry_run = true;
  settings_.jobs = 4;
  const BatchRun r = run(items_, settings_);
  // Item 5's destination exists, yet a dry run must not ask about it; destination_exists reports
  // it instead.
  EXPECT_EQ(r.questions, 0);
  // In a dry run Written stands for what would be done; the missing file is checked further down.
  EXPECT_EQ(r.results[0].outcome, BatchOutcome::Written);
  // Item 3 is 47 x 27, halved and truncated to 23 x 13. At a height of 13 the proportions allow 13
  // x 47 / 27 = 22.6 of width, so the fitted width is 22.
  EXPECT_EQ(r.results[3].requested.width, 23);
  EXPECT_EQ(r.results[3].requested.height, 13);
  EXPECT_EQ(r.results[3].fitted.width, 22);  // fitted to the 47 x 27 source
  EXPECT_EQ(r.results[3].fitted.height, 13);
  EXPECT_TRUE(r.results[5].destination_exists);
  EXPECT_FALSE(r.results[0].destination_exists);
  EXPECT_FALSE(std::filesystem::exists(items_[0].destination));
  EXPECT_EQ(read_file(items_[5].destination), "old");
}

// A stop request before the run: every item is reported Stopped, none is read or written.
TEST_F(Batch, AStopRequestedBeforeTheRunTouchesNothing) {
  // The request is state of the whole process, so it is cleared right after the run; left
  // standing, it would stop the batches of later tests too.
  request_stop(SIGINT);
  settings_.jobs = 3;
  const BatchRun r = run(items_, settings_);
  clear_stop_request();
  EXPECT_TRUE(r.started.empty());
  // started is not called for any item, but in_order still reports all seven, so a caller that
  // counts on one report per item gets it.
  EXPECT_EQ(r.in_order.size(), 7u);
  for (const BatchResult& result : r.results) EXPECT_EQ(result.outcome, BatchOutcome::Stopped);
  EXPECT_FALSE(std::filesystem::exists(items_[0].destination));
  EXPECT_EQ(read_file(items_[5].destination), "old");
}

// JPEG sources are scaled and written while they decode. The files are those of the job run
// after a whole load; a file found damaged, even at its very end, writes nothing and leaves
// what stood at the destination.
TEST_F(Batch, JpegSourcesWrittenWhileTheyDecodeMatchTheWholeLoadAndFailCleanly) {
  // The odd size 301 x 407 makes the halves and thirds below inexact.
  const std::string png = write_picture(dir_, "big.png", 301, 407);
  const std::string jpeg = dir_.file("big.jpg");
  ASSERT_TRUE(QImage(QString::fromStdString(png)).save(QString::fromStdString(jpeg), "JPEG", 90));
  // Kept in memory for the shortened copies at the end of the test.
  const std::string bytes = read_file(jpeg);

  struct Case {
    PictureFormat format;
    ScaleQuality quality;
    int32_t width, height;
  };
  // The sizes cover a reduction to about half (301 / 2 = 150, 407 / 2 = 203) and to a third (100 x
  // 135), an exact doubling (602 x 814) and the unchanged size, with different qualities and
  // formats.
  const Case cases[] = {{PictureFormat::JPEG, ScaleQuality::Figures, 150, 203},
                        {PictureFormat::PNG, ScaleQuality::Photos, 100, 135},
                        {PictureFormat::JPEG, ScaleQuality::Poor, 150, 203},
                        {PictureFormat::PNG, ScaleQuality::Figures, 602, 814},
                        {PictureFormat::IFF, ScaleQuality::Photos, 301, 407}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(c.format) << ", quality "
                                    << static_cast<int>(c.quality) << ", " << c.width);
    BatchSettings settings;
    settings.conversion.format = c.format;
    settings.conversion.scale = c.quality;
    // Ignores the source size and returns that of the case.
    settings.requested_size = [&](uint32_t, uint32_t) { return BatchSize{c.width, c.height}; };
    BatchItem item;
    item.source = jpeg;
    item.destination = dir_.file("streamed");
    const BatchRun r = run({item}, settings);
    ASSERT_EQ(r.results[0].outcome, BatchOutcome::Written) << r.results[0].reason;

    // The reference: the same JPEG is loaded whole and saved with the same conversion. Width and
    // height are filled in by hand, as the batch got them from requested_size.
    Picture whole;
    std::string reason;
    ASSERT_TRUE(load_picture(jpeg.c_str(), whole, &reason)) << reason;
    const std::string after = dir_.file("after-load");
    ConversionSettings conversion = settings.conversion;
    conversion.width = c.width;
    conversion.height = c.height;
    ASSERT_EQ(save_picture(whole, conversion, after.c_str(), nullptr).outcome,
              SaveOutcome::Written);
    EXPECT_EQ(read_file(item.destination), read_file(after));
    // The name is used again by the next case, which would otherwise find an existing destination.
    std::filesystem::remove(item.destination);
    std::filesystem::remove(after);
  }

  // A third of the file breaks off inside the picture. Two bytes short removes just the
  // end-of-image marker that closes a JPEG, so the damage shows only after the picture data.
  for (const std::size_t size : {bytes.size() / 3, bytes.size() - 2}) {
    SCOPED_TRACE(testing::Message() << size << " of " << bytes.size() << " bytes");
    const std::string damaged = dir_.file("damaged.jpg");
    std::ofstream(damaged, std::ios::binary) << bytes.substr(0, size);
    const std::string kept = dir_.file("kept.jpg");
    // The question about this file is answered yes, so it is the failed load and not a refusal
    // that must preserve it.
    std::ofstream(kept) << "old";
    BatchSettings settings;
    settings.conversion.format = PictureFormat::JPEG;
    settings.conversion.scale = ScaleQuality::Figures;
    settings.requested_size = [](uint32_t w, uint32_t h) {
      return BatchSize{static_cast<int32_t>(w / 2), static_cast<int32_t>(h / 2)};
    };
    BatchItem item;
    item.source = damaged;
    item.destination = kept;
    const BatchRun r = run({item}, settings);
    EXPECT_EQ(r.results[0].outcome, BatchOutcome::LoadFailed);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.results[0].reason.rfind("damaged data", 0), 0u) << r.results[0].reason;
    EXPECT_EQ(read_file(kept), "old");
    std::set<std::string> names;
    // The folder is searched for names with a leading dot, since a partial output left under one
    // would escape the check of kept.jpg.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(kept).parent_path())) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names.count("kept.jpg"), 1u);
    for (const std::string& name : names) EXPECT_NE(name.front(), '.') << name;
  }
}

}  // namespace
