/*
 * Plans a batch with the command line's own job planner and converts its pictures one at a time.
 * convert_batch_picture works on the shared record pic and swaps the global requester_services
 * during the save, so two calls must not overlap. A picture passes from load to sizing to save,
 * and the first step that fails supplies the reason in its result.
 */
#include "app/window_batch.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/cli_options.h"
#include "job/save.h"
#include "picture/picture.h"
#include "ui/requesters.h"
#include "ui/strings.h"

namespace {

// Replaces the first two %s in order and turns %% into one percent sign; a third %s is copied as
// it stands. Inserted text is not scanned again, so a percent sign in a file name is kept: "%s:
// 5%%" with "a%s" gives "a%s: 5%".
std::string fill(const char* format, const std::string& first, const std::string& second = {}) {
  std::string out;
  int filled = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's' && filled < 2) {
      out += filled++ == 0 ? first : second;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// The job's requesters for a picture of the batch: the overwrite question was asked for
// the whole batch already; an error's reason is kept for the summary.
class BatchRequesters final : public RequesterServices {
 public:
  std::optional<int> OpenRequester(const Requester& requester) override {
    if (requester.image == REQIMAGE_QUESTION) return 1;
    return 0;
  }
};

// The reason part of a job's message ("Cannot write x:\nreason" gives "reason").
std::string reason_of(const std::string& message) {
  const std::size_t line = message.find('\n');
  return line == std::string::npos ? message : message.substr(line + 1);
}

}  // namespace

std::vector<BatchItem> plan_batch(const std::vector<std::string>& sources,
                                  const std::string& folder, PictureFormat format) {
  CliOptions options;
  options.sources = sources;
  options.output_dir = folder;
  options.format = format;
  std::vector<BatchItem> items;
  for (const ConversionJob& job : plan_jobs(options)) {
    BatchItem item;
    item.source = job.source;
    item.destination = job.destination;
    item.clashes_with = job.clashes_with;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<std::string> expand_sources(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code error;
    // A path that cannot be examined stays in the list as a file, so its failure is reported when
    // it is converted.
    if (!std::filesystem::is_directory(path, error)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::string> inside;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      const std::string name = entry.path().filename().string();
      // Contents are not looked at here; a file that does not load gets its reason in
      // convert_batch_picture.
      if (name.empty() || name[0] == '.' || !entry.is_regular_file(error)) continue;
      inside.push_back(entry.path().string());
    }
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

BatchResult convert_batch_picture(const BatchItem& item, const BatchSettings& settings) {
  BatchResult result;
  if (item.skip) {
    result.reason = STR_TX_REQ_BATCH_SKIP;
    return result;
  }
  if (item.clashes_with) {
    result.reason = fill(STR_TX_WHY_CLASH, item.destination, *item.clashes_with);
    return result;
  }
  // Both bitmaps of the previous picture go first, so that a bitmap present after load belongs to
  // this source and not to the one before.
  pic.bitmap.reset();
  pic.scaled.reset();
  load(item.source.c_str());
  if (!pic.bitmap) {
    result.reason = load_reason().empty() ? std::string("?") : load_reason();
    return result;
  }

  // Only the field of the chosen rule is set; the others keep their defaults. Rule Width with size
  // 640 sets width alone, and requested_size works from that and the loaded picture's dimensions.
  CliOptions size_options;
  switch (settings.rule) {
    case SizeRule::Percent: size_options.percent = settings.size; break;
    case SizeRule::Width: size_options.width = settings.size; break;
    case SizeRule::Height: size_options.height = settings.size; break;
  }
  const RequestedSize size = requested_size(size_options, pic.width, pic.height);

  BatchRequesters requesters;
  // The replacement lives on this stack frame, so the previous services are put back before the
  // function returns.
  RequesterServices* const previous = requester_services;
  requester_services = &requesters;
  save(settings.format, item.destination.c_str(), settings.quality, settings.smoothing,
       size.width, size.height);
  requester_services = previous;
  // The outcome and message are those of the latest save, so they are read before another one can
  // run.
  result.written = last_save_outcome() == SaveOutcome::Written;
  if (!result.written) result.reason = reason_of(last_save_message());
  return result;
}
