// picarello-convert: the window's conversion job from the command line, one source after
// another, with the requesters answered by ConsoleGui.
#include <signal.h>
#include <unistd.h>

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
    console.fail(job.destination + " is also the output of " + *job.clashes_with + "; not written");
    return false;
  }
  if (job.source.empty()) {
    console.fail("empty source name");
    return false;
  }

  pic.bitmap.reset();
  load(job.source.c_str());
  if (!pic.bitmap) {
    const std::string& reason = load_reason();
    console.fail("cannot load: " + (reason.empty() ? std::string("not a picture") : reason));
    return false;
  }
  // A new source: the scaled bitmap of the last one must not be reused.
  pic.scaled.reset();

  const RequestedSize size = requested_size(options, pic.width, pic.height);
  if (size.width <= 0 || size.height <= 0) {
    console.fail("the size comes out as " + std::to_string(size.width) + " x " +
                 std::to_string(size.height) + " pixels (source " + std::to_string(pic.width) +
                 " x " + std::to_string(pic.height) + "); nothing written");
    return false;
  }

  save(*options.format, job.destination.c_str(), options.quality, options.smoothing, size.width,
       size.height);
  if (last_save_outcome() == SaveOutcome::Written) {
    return true;
  }
  const std::string message = requester_line(last_save_message());
  console.fail(message.empty() ? std::string("not written") : message);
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
    std::fprintf(stderr, "%s: interrupted; %zu of %zu not converted\n", kConvertProgram,
                 jobs.size() - done, jobs.size());
    // Ends by the signal itself, as the shell expects of an interrupted program.
    signal(stop_signal, SIG_DFL);
    raise(stop_signal);
    return 1;
  }

  requester_services = nullptr;
  pic.bitmap.reset();
  pic.scaled.reset();
  pic.preview.reset();
  return all_written ? 0 : 1;
}
