// picarello-convert: the window's conversion job from the command line, run by the batch
// engine over every source, with the requesters answered by ConsoleGui.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/cli_options.h"
#include "app/cli/console_gui.h"
#include "app/cli/stop_signals.h"
#include "base/printable_name.h"
#include "base/standard_streams.h"
#include "base/stop_request.h"
#include "convert/dos_file.h"
#include "convert/metadata_write.h"
#include "convert/write_picture.h"
#include "job/batch.h"
#include "picture/datatypes.h"
#include "picture/module/qt_module.h"
#include "ui/strings.h"

namespace {

// Standard input as the bytes of one picture, at most the decoders' limit. Empty reason on
// success.
std::string read_standard_input(std::vector<uint8_t>* data) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR && !stop_requested()) continue;
    if (n < 0) return catalog_text(STR_TX_CLI_STDIN_ERR, std::strerror(errno));
    if (n == 0) return {};
    if (data->size() + static_cast<std::size_t>(n) > kDefaultDecodeLimit) {
      return catalog_text(STR_TX_CLI_STDIN_ERR,
                          ("more than " + std::to_string(kDefaultDecodeLimit) + " bytes").c_str());
    }
    data->insert(data->end(), chunk, chunk + n);
  }
}

// The written file copied to standard output. Empty on success, else the reason.
std::string copy_to_standard_output(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  uint8_t chunk[65536];
  std::string error;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR && !stop_requested()) continue;
    if (n < 0) {
      error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    ssize_t at = 0;
    while (at < n && error.empty()) {
      const ssize_t w = write(STDOUT_FILENO, chunk + at, static_cast<std::size_t>(n - at));
      if (w < 0 && errno == EINTR && !stop_requested()) continue;
      if (w < 0) error = std::strerror(errno);
      if (w > 0) at += w;
    }
    if (!error.empty()) break;
  }
  close(fd);
  return error;
}

// A private folder for the picture written to standard output: the encoders write a file.
struct StdoutFolder {
  std::string folder;
  std::string file;
  ~StdoutFolder() {
    if (!file.empty()) unlink(file.c_str());
    if (!folder.empty()) rmdir(folder.c_str());
  }
  bool make(PictureFormat format) {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "picarello-convert-XXXXXX").string();
    if (error || mkdtemp(pattern.data()) == nullptr) return false;
    folder = pattern;
    file = folder + "/stdout." + format_extension(format);
    return true;
  }
};

// True if a source's name ends in one of the extensions.
bool any_source_named(const std::vector<ConversionJob>& jobs,
                      std::span<const std::string_view> extensions) {
  for (const ConversionJob& job : jobs) {
    std::string extension = std::filesystem::path(job.source).extension().string();
    if (extension.empty()) continue;
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string_view known : extensions) {
      if (extension.substr(1) == known) return true;
    }
  }
  return false;
}

// A source of a format photos carry camera data in: the children that rewrite it will be
// wanted.
bool may_carry_camera_data(const std::vector<ConversionJob>& jobs) {
  static constexpr std::string_view kExtensions[] = {
      "jpg", "jpeg", "jpe", "jxl", "heic", "heif", "hif", "avif", "webp", "tif", "tiff", "psd",
      "dng", "cr2", "cr3", "nef", "arw", "orf", "rw2", "raf", "pef", "srw"};
  return any_source_named(jobs, kExtensions);
}

// Whether a source looks like one of the formats whose decoders run in child processes
// (JPEG XL, HEIF, camera raw): their helper is then forked before the batch's threads start.
bool may_decode_in_children(const std::vector<ConversionJob>& jobs) {
  static constexpr std::string_view kExtensions[] = {
      "jxl", "heic", "heif", "hif", "avif", "dng", "cr2", "cr3", "crw", "nef", "nrw", "arw",
      "srf", "sr2", "orf", "rw2", "raf", "pef", "srw", "x3f", "3fr", "erf", "kdc", "dcr",
      "mos", "mrw", "rwl", "iiq"};
  return any_source_named(jobs, kExtensions);
}

std::size_t terminal_columns() {
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

int main(int argc, char** argv) {
  if (!open_standard_streams()) return 2;
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CliParse parsed = parse_cli(args);
  const auto usage_error = [](const std::string& error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kConvertProgram,
                 printable_name(error).c_str(), kConvertProgram);
    return 2;
  };
  switch (parsed.action) {
    case CliAction::Help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case CliAction::Version:
      std::printf("%s %s\n", kConvertProgram, kConvertVersion);
      return 0;
    case CliAction::UsageError:
      return usage_error(parsed.error);
    case CliAction::Convert:
      break;
  }
  const CliOptions& options = parsed.options;
  // The same catalog as the window's, for the lines printed; the system's own messages
  // (strerror) follow the locale where it is installed.
  std::setlocale(LC_MESSAGES, "");
  load_strings();

  catch_stop_signals();
  // A write error on a closed pipe, or a file-size limit, then fails the write (and the file
  // layer removes its temporary) instead of killing the program mid-write.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  const JobPlan plan = plan_jobs(options);
  if (!plan.usage_error.empty()) return usage_error(plan.usage_error);
  const std::vector<ConversionJob>& jobs = plan.jobs;

  ConsoleLines console(stderr);
  bool failed = false;
  for (const auto& [folder, reason] : plan.folder_errors) {
    console.fail(folder, catalog_text(STR_TX_CLI_FOLDER_ERR, reason.c_str()));
    failed = true;
  }

  std::vector<uint8_t> standard_input;
  StdoutFolder to_stdout;
  const bool writes_stdout = !options.output_dir && options.destination == kStdioName;
  std::vector<BatchItem> items(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    BatchItem& item = items[i];
    item.source = jobs[i].source;
    item.destination = jobs[i].destination;
    item.clash = jobs[i].clashes_with.has_value();
    item.folder_to_make = jobs[i].folder_to_make;
    if (item.source == kStdioName) {
      item.load_error = read_standard_input(&standard_input);
      item.source_data = std::span<const uint8_t>(standard_input);
    }
    if (item.destination == kStdioName && writes_stdout) {
      item.destination.clear();
      if (!options.dry_run) {
        if (!to_stdout.make(*options.format)) {
          console.fail(item.source, catalog_text(STR_TX_CLI_STDOUT_ERR, std::strerror(errno)));
          return 1;
        }
        item.destination = to_stdout.file;
      }
    }
  }

  BatchSettings settings;
  settings.conversion.format = *options.format;
  settings.conversion.encoding.quality = options.quality;
  settings.conversion.encoding.jpeg_smoothing = options.smoothing;
  settings.conversion.encoding.lossless = options.lossless;
  settings.conversion.encoding.metadata = options.metadata;
  settings.conversion.scale = options.scale;
  settings.requested_size = [&options](uint32_t width, uint32_t height) {
    const RequestedSize size = requested_size(options, width, height);
    return BatchSize{size.width, size.height};
  };
  settings.skip_existing = options.skip_existing;
  settings.dry_run = options.dry_run;
  settings.keep_time = options.keep_time;
  settings.jobs = options.jobs;
  settings.stop_signals_to_workers = true;

  console.enable_progress(jobs.size() > 1 && isatty(STDERR_FILENO) == 1, terminal_columns());
  console.begin_progress(jobs.size());
  BatchCallbacks callbacks;
  callbacks.make_services = [&options](unsigned) {
    return std::make_unique<ConsoleGui>(options.overwrite);
  };
  callbacks.started = [&](std::size_t index, unsigned) { console.started(jobs[index].source); };
  callbacks.finished = [&](std::size_t, const BatchResult&) { console.finished(); };
  std::size_t stopped = 0;
  int listing_error = 0;  // the first failed write of the dry run's lines
  // Lines in the order of the sources, whatever order the conversions end in.
  callbacks.in_order = [&](std::size_t index, const BatchResult& result) {
    if (result.outcome == BatchOutcome::Stopped) ++stopped;
    if (counts_as_failure(result, options)) failed = true;
    const std::string reason = failure_reason(jobs[index], result, options);
    if (!reason.empty()) console.fail(jobs[index].source, reason);
    if (options.dry_run && !stop_requested() &&
        (result.outcome == BatchOutcome::Written || result.outcome == BatchOutcome::Skipped)) {
      console.clear_progress();
      const bool listed = std::printf("%s\n", dry_run_line(jobs[index], result, options).c_str()) >= 0 &&
                          std::fflush(stdout) == 0;
      if (!listed && listing_error == 0) listing_error = errno != 0 ? errno : EIO;
    }
  };
  if (may_decode_in_children(jobs)) {
    if (const QtModule* module = qt_module(nullptr)) module->start_child_helpers();
  }
  // The camera data's children too: forked later, beside a decode's threads, a child could
  // meet a lock one of them held at that moment.
  if (!options.dry_run && carries_metadata(settings.conversion.format) &&
      options.metadata != MetadataChoice::Strip && may_carry_camera_data(jobs)) {
    start_metadata_helper();
  }
  // Whatever links stand in the output folder, nothing is written outside it.
  if (options.output_dir) SetConfinedFolder(options.output_dir->c_str());
  const std::vector<BatchResult> results = run_batch(items, settings, callbacks);
  console.clear_progress();

  if (writes_stdout && !options.dry_run && !stop_requested() && results.size() == 1 &&
      results[0].outcome == BatchOutcome::Written) {
    const std::string error = copy_to_standard_output(to_stdout.file);
    if (!error.empty() && !stop_requested()) {
      console.fail(jobs[0].source, catalog_text(STR_TX_CLI_STDOUT_ERR, error.c_str()));
      failed = true;
    }
  }

  if (stop_requested()) {
    std::fprintf(stderr, "%s: %s\n", kConvertProgram,
                 catalog_text(STR_TX_CLI_INTERRUPTED, stopped, jobs.size()).c_str());
    return 128 + stop_signal();
  }
  if (options.dry_run && listing_error == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0))
    listing_error = errno != 0 ? errno : EIO;
  if (listing_error != 0) {
    // A listing that did not reach its reader is no listing: one line says so.
    std::fprintf(stderr, "%s: %s\n", kConvertProgram,
                 catalog_text(STR_TX_CLI_STDOUT_ERR, std::strerror(listing_error)).c_str());
    failed = true;
  }
  unload_strings();
  return failed ? 1 : 0;
}
