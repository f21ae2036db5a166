#include "job/batch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/stop_request.h"
#include "base/threads.h"
#include "convert/dos_file.h"
#include "job/save.h"
#include "picture/aspect_fit.h"
#include "picture/datatypes.h"
#include "picture/picture.h"
#include "base/printable_name.h"
#include "picture/row_progress.h"
#include "ui/strings.h"

namespace {

struct Shared {
  std::span<const BatchItem> items;
  const BatchSettings* settings;
  const BatchCallbacks* callbacks;
  std::vector<BatchResult> results;
  std::vector<bool> done;
  std::size_t delivered = 0;  // items 0 .. delivered-1 have gone to in_order
  std::atomic<std::size_t> next{0};
  std::mutex callback_lock;
};

// What follows a load, for a picture of width x height: the size, and the job through save
// (width, height) unless this is a dry run. The same whether the picture has loaded or is
// still decoding.
template <typename Save>
BatchResult after_load(const BatchItem& item, const BatchSettings& settings, uint32_t width,
                       uint32_t height, bool destination_exists, const Save& save) {
  BatchResult result;
  result.destination_exists = destination_exists;
  const bool skip = settings.skip_existing && destination_exists;
  result.source_width = width;
  result.source_height = height;
  result.requested = settings.requested_size
                         ? settings.requested_size(width, height)
                         : BatchSize{static_cast<int32_t>(width), static_cast<int32_t>(height)};
  if (result.requested.width <= 0 || result.requested.height <= 0) {
    result.outcome = BatchOutcome::SizeZero;
    return result;
  }
  result.fitted = result.requested;
  // What the scale driver will make of the request (a copy when it is the source size).
  fit_to_aspect(static_cast<int32_t>(width), static_cast<int32_t>(height), &result.fitted.width,
                &result.fitted.height);

  if (settings.dry_run && item.folder_to_make.empty()) {
    // A destination in a folder that is not there fails the real run when it is written.
    const std::filesystem::path folder = std::filesystem::path(item.destination).parent_path();
    struct stat folder_status {};
    if (!folder.empty() && stat(folder.c_str(), &folder_status) != 0) {
      const int32_t code = dos_error_from_errno(errno);
      result.outcome = BatchOutcome::WriteFailed;
      // The real run's words for it.
      result.reason =
          catalog_text(STR_TX_REQ_SAVE_ERR, printable_name(item.destination).c_str(),
                       write_failure_reason(code, item.destination.c_str()).c_str());
      return result;
    }
  }
  if (settings.dry_run) {
    result.outcome = skip ? BatchOutcome::Skipped
                     : result.fitted.width <= 0 || result.fitted.height <= 0
                         ? BatchOutcome::SizeZero
                         : BatchOutcome::Written;
    return result;
  }

  if (!item.folder_to_make.empty()) {
    if (MakeFolders(item.folder_to_make.c_str()) != DOSTRUE) {
      const int32_t code = IoErr();
      result.outcome = BatchOutcome::WriteFailed;
      result.reason = printable_name(item.folder_to_make) + ": " + catalog_error_text(code, dos_error_text(code));
      return result;
    }
  }

  const SaveResult saved = save(result.requested.width, result.requested.height);
  result.reason = saved.message;
  switch (saved.outcome) {
    case SaveOutcome::Written:
    case SaveOutcome::NoWriter:
      result.outcome = BatchOutcome::Written;
      result.reason.clear();
      break;
    case SaveOutcome::NoPath:
    case SaveOutcome::WriteFailed:
      result.outcome = BatchOutcome::WriteFailed;
      break;
    case SaveOutcome::Declined:
      result.outcome = BatchOutcome::Declined;
      break;
    case SaveOutcome::ScaleFailed:
      result.outcome = BatchOutcome::ScaleFailed;
      break;
    case SaveOutcome::Stopped:
    case SaveOutcome::SourceEnded:
      result.outcome = BatchOutcome::Stopped;
      break;
  }
  return result;
}

// The job started on a picture's rows while the decoder is still at them: a thread of its
// own takes the steps after the load on the decoder's bitmap, so that scaling and writing
// overlap decoding. The loader's verdict decides: a failed load reports the load's failure,
// and the job, whose rows then close short, has written nothing.
class StreamedJob final : public RowStream {
 public:
  StreamedJob(const BatchItem& item, const BatchSettings& settings, RequesterServices* services,
              bool destination_exists)
      : item_(item),
        settings_(settings),
        services_(services),
        destination_exists_(destination_exists),
        budget_(picture_thread_budget()) {}

  ~StreamedJob() override { end(); }

  void metadata_found() override {
    // The child that makes the new file's blocks starts now, beside the decode.
    const ConversionSettings& c = settings_.conversion;
    if (carries_metadata(c.format) && c.encoding.metadata != MetadataChoice::Strip &&
        !metadata.empty() && !pending_) {
      pending_.emplace(metadata, c.encoding.metadata);
    }
  }

  bool begin(const BitMap* bitmap, uint32_t width, uint32_t height) override {
    if (begun_) return false;
    begun_ = true;
    source_.bitmap = bitmap;
    source_.width = width;
    source_.height = height;
    source_.rows = &rows();
    source_.metadata = &metadata;
    source_.pending_metadata = pending_ ? &*pending_ : nullptr;
    try {
      thread_ = std::thread([this] {
        // The decoder's page faults, taken here while it decodes the first rows.
        if (!filled_in_parallel) prefault_bitmap(source_.bitmap);
        set_picture_thread_budget(budget_);
        result_ = after_load(item_, settings_, source_.width, source_.height, destination_exists_,
                             [this](int32_t w, int32_t h) {
                               ConversionSettings conversion = settings_.conversion;
                               conversion.width = w;
                               conversion.height = h;
                               const SaveResult saved =
                                   save_streamed(source_, &scaled_, conversion,
                                                 item_.destination.c_str(), services_);
                               source_ended_ = saved.outcome == SaveOutcome::SourceEnded;
                               return saved;
                             });
      });
    } catch (const std::exception&) {
      return false;  // the load goes on alone and the job follows it
    }
    return true;
  }

  void end() override {
    rows().close(false);
    if (thread_.joinable()) thread_.join();
  }

  // Closes the rows with the load's verdict and waits for the job. The job's result, unless
  // it did not run to the end on this picture (never started, or its rows closed short).
  std::optional<BatchResult> finish(bool loaded) {
    rows().close(loaded);
    if (!thread_.joinable()) return std::nullopt;
    thread_.join();
    if (source_ended_) return std::nullopt;
    return std::move(result_);
  }

 private:
  const BatchItem& item_;
  const BatchSettings& settings_;
  RequesterServices* services_;
  bool destination_exists_;
  unsigned budget_;
  bool begun_ = false;
  std::optional<PendingMetadata> pending_;
  StreamedSource source_;
  ScaledPicture scaled_;
  BatchResult result_;
  bool source_ended_ = false;
  std::thread thread_;
};

// One conversion on the worker's own record.
BatchResult convert(const BatchItem& item, const BatchSettings& settings, Picture& picture,
                    RequesterServices* services) {
  BatchResult result;
  if (item.clash) {
    result.outcome = BatchOutcome::Clash;
    return result;
  }
  if (!item.load_error.empty()) {
    result.outcome = BatchOutcome::LoadFailed;
    result.reason = item.load_error;
    return result;
  }
  const bool destination_exists = check_file(item.destination.c_str()) == 0;
  result.destination_exists = destination_exists;
  const bool skip = settings.skip_existing && destination_exists;
  if (skip && !settings.dry_run) {
    result.outcome = BatchOutcome::Skipped;
    return result;
  }

  // The time of what is about to be read, not of a later change.
  struct stat source_status {};
  const bool have_time = settings.keep_time && !item.source_data &&
                         stat(item.source.c_str(), &source_status) == 0;

  // Overlapping needs a core to overlap on: a worker with one core's share (a batch of more
  // pictures than cores) keeps them all busy already. A folder is made only for a picture
  // that loads, so that job waits for the load.
  std::optional<StreamedJob> streamed;
  if (picture_thread_budget() > 1 && !settings.dry_run && item.folder_to_make.empty()) {
    streamed.emplace(item, settings, services, destination_exists);
  }
  RowStream* stream = streamed ? &*streamed : nullptr;
  const bool loaded = item.source_data
                          ? load_picture_data(*item.source_data, picture, &result.reason, stream)
                          : load_picture(item.source.c_str(), picture, &result.reason, stream);
  std::optional<BatchResult> done;
  if (streamed) done = streamed->finish(loaded);
  // A picture written before the stop came stays written and is reported so.
  if (stop_requested() && !(loaded && done && done->outcome == BatchOutcome::Written)) {
    result.outcome = BatchOutcome::Stopped;
    result.reason.clear();
    return result;
  }
  if (!loaded) {
    result.outcome = BatchOutcome::LoadFailed;
    return result;
  }
  if (!done) {
    done = after_load(item, settings, picture.width, picture.height, destination_exists,
                      [&](int32_t w, int32_t h) {
                        ConversionSettings conversion = settings.conversion;
                        conversion.width = w;
                        conversion.height = h;
                        return save_picture(picture, conversion, item.destination.c_str(),
                                            services);
                      });
  }
  result = std::move(*done);
  if (result.outcome == BatchOutcome::Written && have_time && !settings.dry_run) {
    const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (utimensat(AT_FDCWD, item.destination.c_str(), times, 0) != 0) {
      result.outcome = BatchOutcome::WriteFailed;
      result.reason = std::strerror(errno);
    }
  }
  return result;
}

void report(Shared& shared, std::size_t index, BatchResult result) {
  const std::lock_guard<std::mutex> lock(shared.callback_lock);
  shared.results[index] = std::move(result);
  shared.done[index] = true;
  if (shared.callbacks->finished) shared.callbacks->finished(index, shared.results[index]);
  while (shared.delivered < shared.items.size() && shared.done[shared.delivered]) {
    if (shared.callbacks->in_order) {
      shared.callbacks->in_order(shared.delivered, shared.results[shared.delivered]);
    }
    ++shared.delivered;
  }
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void work(Shared& shared, unsigned worker, unsigned thread_budget, RequesterServices* services) {
  if (shared.settings->stop_signals_to_workers) {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  set_picture_thread_budget(thread_budget);
  Picture picture;
  for (;;) {
    const std::size_t index = shared.next.fetch_add(1);
    if (index >= shared.items.size()) break;
    BatchResult result;
    if (!stop_requested()) {
      {
        const std::lock_guard<std::mutex> lock(shared.callback_lock);
        if (shared.callbacks->started) shared.callbacks->started(index, worker);
      }
      result = convert(shared.items[index], *shared.settings, picture, services);
      // The next source is another picture: nothing of this one is reused or kept.
      picture.bitmap.reset();
      picture.scaled.reset();
    }
    report(shared, index, std::move(result));
  }
}

}  // namespace

unsigned batch_workers(std::size_t count, unsigned jobs) {
  if (count == 0) return 0;
  const unsigned wanted = jobs != 0 ? jobs : available_cores();
  return static_cast<unsigned>(std::min<std::size_t>(wanted, count));
}

std::vector<BatchResult> run_batch(std::span<const BatchItem> items, const BatchSettings& settings,
                                   const BatchCallbacks& callbacks) {
  Shared shared;
  shared.items = items;
  shared.settings = &settings;
  shared.callbacks = &callbacks;
  shared.results.resize(items.size());
  shared.done.assign(items.size(), false);
  const unsigned workers = batch_workers(items.size(), settings.jobs);
  if (workers == 0) return {};

  std::vector<std::unique_ptr<RequesterServices>> services(workers);
  for (unsigned w = 0; w < workers; ++w) {
    if (callbacks.make_services) services[w] = callbacks.make_services(w);
  }
  // The cores shared out among the workers, so that N pictures at once do not run N times
  // as many threads as there are cores.
  const unsigned thread_budget = std::max(1u, available_cores() / workers);

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) {
    try {
      threads.emplace_back(work, std::ref(shared), w, thread_budget, services[w].get());
    } catch (const std::exception&) {
      break;  // the threads that did start share the work
    }
  }
  if (threads.empty()) {
    // Not even one thread: the calling thread does it all, with its own budget restored.
    const unsigned own = picture_thread_budget();
    work(shared, 0, thread_budget, services[0].get());
    set_picture_thread_budget(own);
    return std::move(shared.results);
  }
  sigset_t previous;
  const sigset_t set = stop_signals();
  const bool held = settings.stop_signals_to_workers &&
                    pthread_sigmask(SIG_BLOCK, &set, &previous) == 0;
  for (std::thread& t : threads) t.join();
  if (held) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return std::move(shared.results);
}
