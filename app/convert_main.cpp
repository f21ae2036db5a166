// picarello-convert: the window's conversion job from the command line, one source after
// another, with the requesters answered by ConsoleGui.
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_options.h"
#include "app/console_gui.h"
#include "job/save.h"
#include "picture/picture.h"
#include "scale/scale.h"
#include "ui/requesters.h"
#include "ui/strings.h"

namespace {

// Ctrl-C or a termination request stops the batch after the conversion that is running, so
// that no half-written temporary is left beside a destination. A second one ends the
// program at once.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int signal_number) { stop_signal = signal_number; }

void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

// One source to one destination, as one press of Convert after picking the source.
// False when nothing was written; the console has then printed why.
bool convert_one(const ConversionJob& job, const CliOptions& options, ConsoleGui& console) {
  if (job.clashes_with) {
    console.fail(
        catalog_text(STR_TX_CLI_CLASH, job.destination.c_str(), job.clashes_with->c_str()));
    return false;
  }
  if (job.source.empty()) {
    console.fail(STR_TX_CLI_EMPTY);
    return false;
  }

  pic.bitmap.reset();
  load(job.source.c_str());
  if (!pic.bitmap) {
    const std::string& reason = load_reason();
    const std::string why = catalog_reason(reason.empty() ? "not a picture" : reason);
    console.fail(catalog_text(STR_TX_CLI_LOAD, why.c_str()));
    return false;
  }
  // A new source: the scaled bitmap of the last one must not be reused.
  pic.scaled.reset();

  const RequestedSize size = requested_size(options, pic.width, pic.height);
  if (size.width <= 0 || size.height <= 0) {
    console.fail(catalog_text(STR_TX_CLI_SIZE, size.width, size.height,
                              static_cast<int>(pic.width), static_cast<int>(pic.height)));
    return false;
  }

  save(*options.format, job.destination.c_str(), options.quality, options.smoothing, size.width,
       size.height);
  if (last_save_outcome() == SaveOutcome::Written) {
    return true;
  }
  const std::string message = requester_line(last_save_message());
  console.fail(message.empty() ? std::string(STR_TX_CLI_NOT_WRITTEN) : message);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CliParse parsed = parse_cli(args);
  switch (parsed.action) {
    case CliAction::Help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case CliAction::Version:
      std::printf("%s %s\n", kConvertProgram, kConvertVersion);
      return 0;
    case CliAction::UsageError:
      std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kConvertProgram,
                   parsed.error.c_str(), kConvertProgram);
      return 2;
    case CliAction::Convert:
      break;
  }

  // The same catalog as the window's, for the failure lines; the system's own messages
  // (strerror) follow the locale where it is installed.
  std::setlocale(LC_MESSAGES, "");
  load_strings();
  const CliOptions& options = parsed.options;
  const std::vector<ConversionJob> jobs = plan_jobs(options);
  ConsoleGui console(options.overwrite, stderr);
  console.enable_progress(jobs.size() > 1 && isatty(STDERR_FILENO) == 1);
  requester_services = &console;
  status_scale = options.scale;

  catch_stop_signals();
  // A file-size limit then fails the write (and the file layer removes its temporary)
  // instead of killing the program mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
  bool all_written = true;
  std::size_t done = 0;
  for (; done < jobs.size() && stop_signal == 0; ++done) {
    console.begin(jobs[done].source, jobs[done].destination);
    console.progress(done, jobs.size());
    if (!convert_one(jobs[done], options, console)) {
      all_written = false;
    }
  }
  console.progress(done, jobs.size());
  console.clear_progress();
  if (done < jobs.size()) {
    std::fprintf(stderr, "%s: %s\n", kConvertProgram,
                 catalog_text(STR_TX_CLI_INTERRUPTED, jobs.size() - done, jobs.size()).c_str());
    // Ends by the signal itself, as the shell expects of an interrupted program.
    signal(stop_signal, SIG_DFL);
    raise(stop_signal);
    return 1;
  }

  requester_services = nullptr;
  unload_strings();
  pic.bitmap.reset();
  pic.scaled.reset();
  pic.preview.reset();
  return all_written ? 0 : 1;
}
