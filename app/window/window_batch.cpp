/*
 * Turns the chosen pictures into a batch, runs it on the batch engine and words the outcome for
 * the user. plan_window_batch sets up items and clashes_with in step, so one index finds a
 * picture's destination, its clash and, after run_window_batch, its result. The texts rely on that
 * shared index: batch_summary counts the outcomes and asks batch_failure_text for the reason
 * behind each failure.
 */
#include "app/window/window_batch.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "job/destinations.h"
#include "job/dimensions.h"
#include "picture/datatypes.h"
#include "base/printable_name.h"
#include "ui/requesters.h"
#include "ui/strings.h"

namespace {

// The batch asked its one question before it started: every job it lets write may replace.
class ReplaceServices final : public RequesterServices {
 public:
  // Answers at once, so a worker never waits for the user: 1 to a question, 0 to other requesters.
  std::optional<int> OpenRequester(const Requester& requester) override {
    return requester.image == REQIMAGE_QUESTION ? 1 : 0;
  }
};

// The reason part of a job's message ("Cannot write x:\nreason" gives "reason").
std::string reason_of(const std::string& message) {
  // Only the first line break counts, so a reason of several lines stays whole; a message without
  // a break is returned as it is.
  const std::size_t line = message.find('\n');
  return line == std::string::npos ? message : message.substr(line + 1);
}

}  // namespace

std::vector<std::string> expand_sources(const std::vector<std::string>& paths,
                                        std::size_t* passed_over) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code error;
    // A path that is missing or cannot be examined also counts as no directory, so it stays in the
    // list and can fail later under its own name.
    if (!std::filesystem::is_directory(path, error)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::string> inside;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.' || !entry.is_regular_file(error)) continue;
      // Pictures by content: a folder's notes and sidecar files are no failures.
      if (is_picture_file(entry.path().c_str())) {
        inside.push_back(entry.path().string());
      } else if (passed_over != nullptr) {
        ++*passed_over;
      }
    }
    // Directory order is unspecified, so each folder's files are sorted by themselves; the order
    // of the given paths is kept. With b/ (2.png, 1.png) before a.png, the result is b/1.png,
    // b/2.png, a.png.
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

WindowBatch plan_window_batch(const std::vector<std::string>& sources, const std::string& folder,
                              const ConversionSettings& settings, SizeRule rule, int32_t size) {
  WindowBatch batch;
  DestinationRequest request;
  request.sources = sources;
  request.output_dir = &folder;
  request.format = settings.format;
  for (const ConversionJob& job : plan_destinations(request).jobs) {
    BatchItem item;
    item.source = job.source;
    item.destination = job.destination;
    item.clash = job.clashes_with.has_value();
    batch.items.push_back(std::move(item));
    // An item without a clash gets an empty string, which keeps both vectors the same length.
    batch.clashes_with.push_back(job.clashes_with.value_or(std::string()));
  }
  batch.settings.conversion = settings;
  // Rule and size are captured by value, because the function is kept in the settings and called
  // after this one has returned. It works from each picture's own width and height, so one typed
  // width can give different heights.
  batch.settings.requested_size = [rule, size](uint32_t width, uint32_t height) {
    Dimensions d{};
    switch (rule) {
      case SizeRule::Percent: d = percent_typed(width, height, size); break;
      case SizeRule::Width: d = width_typed(width, height, size); break;
      case SizeRule::Height: d = height_typed(width, height, size); break;
    }
    return BatchSize{d.width, d.height};
  };
  return batch;
}

std::vector<BatchResult> run_window_batch(const WindowBatch& batch, BatchCallbacks progress) {
  // The batch is const, so the run's own choices go into a copy of its settings.
  BatchSettings settings = batch.settings;
  settings.skip_existing = !batch.replace_existing;
  settings.jobs = 0;  // one worker per core
  // Replaces whatever make_services the caller set; a call gives a new object, so none is shared
  // between workers.
  progress.make_services = [](unsigned) -> std::unique_ptr<RequesterServices> {
    return std::make_unique<ReplaceServices>();
  };
  return run_batch(batch.items, settings, progress);
}

std::string batch_failure_text(const WindowBatch& batch, std::size_t index,
                               const BatchResult& result) {
  switch (result.outcome) {
    case BatchOutcome::Written: return {};
    case BatchOutcome::Skipped: return STR_TX_REQ_BATCH_SKIP;
    case BatchOutcome::Clash:
      return catalog_text(STR_TX_WHY_CLASH, printable_name(batch.items[index].destination).c_str(),
                          printable_name(batch.clashes_with[index]).c_str());
    case BatchOutcome::SizeZero:
      return catalog_text(STR_TX_WHY_SIZE, result.requested.width, result.requested.height);
    case BatchOutcome::Stopped: return STR_TX_REQ_BATCH_STOP;
    // A load failure's reason goes through window_reason, whereas the declined, scale and write
    // failures below carry a job message that is cut down to its reason.
    case BatchOutcome::LoadFailed:
      return result.reason.empty() ? std::string(STR_TX_REQ_BATCH_FAIL)
                                   : window_reason(result.reason);
    case BatchOutcome::Declined:
    case BatchOutcome::ScaleFailed:
    case BatchOutcome::WriteFailed: break;
  }
  const std::string reason = reason_of(result.reason);
  return reason.empty() ? std::string(STR_TX_REQ_BATCH_FAIL) : reason;
}

BatchSummary batch_summary(const WindowBatch& batch, const std::vector<BatchResult>& results) {
  int written = 0;
  int skipped = 0;
  int cancelled = 0;
  std::string failures;
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    // A picture beyond the end of results never ran and counts as cancelled. It therefore never
    // reaches the default case, which reads results[i].
    const BatchOutcome outcome = i < results.size() ? results[i].outcome : BatchOutcome::Stopped;
    switch (outcome) {
      case BatchOutcome::Written: ++written; break;
      case BatchOutcome::Skipped: ++skipped; break;
      case BatchOutcome::Stopped: ++cancelled; break;
      default:
        failures += "\n" + std::filesystem::path(batch.items[i].source).filename().string() +
                    ": " + batch_failure_text(batch, i, results[i]);
        break;
    }
  }
  const int total = static_cast<int>(batch.items.size());
  BatchSummary summary;
  // With skipped pictures the text gives written and skipped, otherwise written and total. Of 5
  // pictures, 3 written and 2 skipped gives 3 and 2; 4 written and 1 failed gives 4 and 5.
  summary.body = skipped == 0 ? catalog_text(STR_TX_REQ_BATCH_DONE, written, total)
                              : catalog_text(STR_TX_REQ_BATCH_KEPT, written, skipped);
  if (cancelled > 0) summary.body += "\n" + catalog_text(STR_TX_REQ_BATCH_CANCELLED, cancelled);
  if (!failures.empty()) summary.body += std::string("\n\n") + STR_TX_REQ_BATCH_FAIL + failures;
  // Skipped or cancelled pictures alone leave the information symbol.
  summary.image = failures.empty() ? REQIMAGE_INFO : REQIMAGE_ERROR;
  return summary;
}
