// The job on a source that is still arriving: the same bytes as the job on the whole source,
// and nothing written or shown when the source ends short or is not vouched for.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_request.h"
#include "job/save.h"
#include "job_fixture.h"
#include "picture/row_progress.h"

namespace job {
namespace {

// Publishes a bitmap's rows a few at a time from a thread of its own, as a decoder would,
// up to `rows`, then closes with `ok`.
class Feeder {
 public:
  Feeder(RowProgress* progress, uint32_t rows, bool ok)
      : thread_([=] {
          for (uint32_t y = 0; y < rows;) {
            y = std::min(rows, y + 5);
            progress->publish(y);
            std::this_thread::yield();
          }
          progress->close(ok);
        }) {}
  ~Feeder() { thread_.join(); }

 private:
  std::thread thread_;
};

class StreamedJob : public JobTest {
 protected:
  static constexpr uint32_t kW = 193, kH = 131;

  void SetUp() override {
    JobTest::SetUp();
    pic.bitmap = rgb_picture(kW, kH);
    pic.width = kW;
    pic.height = kH;
    source_.bitmap = pic.bitmap.get();
    source_.width = kW;
    source_.height = kH;
  }

  SaveResult streamed(const RowProgress& rows, PictureFormat format, ScaleQuality quality,
                      const std::string& out, int32_t w, int32_t h) {
    source_.rows = &rows;
    ScaledPicture scaled;
    ConversionSettings settings = window_settings(format, 85, 0, w, h);
    settings.scale = quality;
    return save_streamed(source_, &scaled, settings, out.c_str(), requester_services);
  }

  StreamedSource source_;
};

TEST_F(StreamedJob, WritesWhatTheJobWritesOnTheWholeSource) {
  const PictureFormat formats[] = {PictureFormat::JPEG, PictureFormat::PNG, PictureFormat::IFF,
                                   PictureFormat::HTML};
  const ScaleQuality qualities[] = {ScaleQuality::Figures, ScaleQuality::Photos,
                                    ScaleQuality::Poor};
  // A reduction, the source size (a copy), an enlargement, one row.
  const std::pair<int32_t, int32_t> sizes[] = {{96, 65}, {193, 131}, {300, 204}, {193, 1}};
  for (const PictureFormat format : formats) {
    for (const ScaleQuality quality : qualities) {
      for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format) << ", quality "
                                        << static_cast<int>(quality) << ", " << w << " x " << h);
        const std::string whole = path("whole"), part = path("streamed");
        pic.scaled.reset();
        ConversionSettings settings = window_settings(format, 85, 0, w, h);
        settings.scale = quality;
        ASSERT_EQ(save_picture(pic, settings, whole.c_str(), nullptr).outcome,
                  SaveOutcome::Written);
        RowProgress rows;
        SaveResult result;
        {
          Feeder feeder(&rows, kH, true);
          result = streamed(rows, format, quality, part, w, h);
        }
        EXPECT_EQ(result.outcome, SaveOutcome::Written) << result.message;
        EXPECT_EQ(read_file(part), read_file(whole));
        std::filesystem::remove(whole);
        std::filesystem::remove(part);
      }
    }
  }
}

// Rows that stop coming, or all rows without the loader's word that they are right (a file
// found damaged at its very end): the job ends quietly, and what stood at the destination
// stands unchanged, with nothing beside it.
TEST_F(StreamedJob, ASourceThatEndsShortOrUnvouchedLeavesEverythingAsItWas) {
  struct Case {
    uint32_t rows;
    PictureFormat format;
    ScaleQuality quality;
    int32_t width = 96, height = 65;
  };
  const Case cases[] = {{0, PictureFormat::JPEG, ScaleQuality::Figures},
                        {60, PictureFormat::JPEG, ScaleQuality::Figures},
                        {kH, PictureFormat::JPEG, ScaleQuality::Figures},
                        {kH, PictureFormat::JPEG, ScaleQuality::Photos},
                        {60, PictureFormat::PNG, ScaleQuality::Photos},
                        {kH, PictureFormat::PNG, ScaleQuality::Figures},
                        {kH, PictureFormat::IFF, ScaleQuality::Poor},
                        {kH, PictureFormat::HTML, ScaleQuality::Figures},
                        // At the source size: a copy, made as the rows come.
                        {60, PictureFormat::JPEG, ScaleQuality::Figures, kW, kH},
                        {kH, PictureFormat::JPEG, ScaleQuality::Photos, kW, kH}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, format " << static_cast<int>(c.format)
                                    << ", quality " << static_cast<int>(c.quality) << ", "
                                    << c.width << " x " << c.height);
    const std::string out = path("kept");
    write_file(out, "old");
    scripted_->calls.clear();
    scripted_->answers = {1};
    RowProgress rows;
    SaveResult result;
    {
      Feeder feeder(&rows, c.rows, false);
      result = streamed(rows, c.format, c.quality, out, c.width, c.height);
    }
    EXPECT_EQ(result.outcome, SaveOutcome::SourceEnded);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(scripted_->calls, std::vector<std::string>{
                                    "OpenRequester(4, \"" + out +
                                    " already exists.\\nShould I overwrite the current file?\", "
                                    "\"_Yes|_No\") -> 1"});
    EXPECT_EQ(read_file(out), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST_F(StreamedJob, AStopEndsItWithNothingWritten) {
  const std::string out = path("stopped.jpg");
  RowProgress rows;
  rows.publish(40);
  request_stop(SIGINT);
  SaveResult result;
  {
    // The rows go on coming; the job stops all the same.
    Feeder feeder(&rows, kH, true);
    result = streamed(rows, PictureFormat::JPEG, ScaleQuality::Figures, out, 96, 65);
  }
  clear_stop_request();
  EXPECT_EQ(result.outcome, SaveOutcome::Stopped);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace job
