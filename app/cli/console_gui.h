// picarello-convert's console: the requesters answered on the spot, and the lines it prints
// on standard error (one line per failed conversion, the progress line on a terminal).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/cli_options.h"
#include "job/batch.h"
#include "ui/requesters.h"

// The requesters of one batch worker: the overwrite question is answered by -y, every
// other requester is dismissed; the batch's results say what happened.
class ConsoleGui final : public RequesterServices {
 public:
  explicit ConsoleGui(bool overwrite) : overwrite_(overwrite) {}
  std::optional<int> OpenRequester(const Requester& requester) override;

 private:
  bool overwrite_;
};

// What standard error shows. One thread at a time (the batch's callbacks are).
class ConsoleLines {
 public:
  explicit ConsoleLines(std::FILE* err) : err_(err) {}

  // "picarello-convert: SOURCE: REASON", with the progress line cleared first and shown
  // again after.
  void fail(std::string_view source, std::string_view reason);

  // The progress line is shown only when enabled (a terminal), in columns columns.
  void enable_progress(bool enabled, std::size_t columns);
  void begin_progress(std::size_t total);
  void started(std::string_view source);
  void finished();
  void clear_progress();

 private:
  void draw();

  std::FILE* err_;
  bool progress_enabled_ = false;
  bool progress_shown_ = false;
  std::size_t columns_ = 80;
  std::size_t done_ = 0;
  std::size_t total_ = 0;
  std::string current_;
  std::chrono::steady_clock::time_point start_;
};

// A requester's body as one plain line: style switches dropped, line breaks made spaces.
std::string requester_line(std::string_view body);

// text cut to at most columns characters (UTF-8 sequences count as one) by putting an
// ellipsis in its middle.
std::string shorten_middle(std::string_view text, std::size_t columns);

// "count/total  name  time left", at most columns - 1 characters wide; the time left is
// from the average so far, shown once one conversion is over.
std::string progress_line(std::size_t done, std::size_t total, std::string_view name,
                          std::optional<double> seconds_left, std::size_t columns);

// Why a conversion counts as failed, as its line says it; empty when it does not (written,
// skipped, stopped). In a dry run, a destination that would be refused is not a line of
// its own: the listing says it.
std::string failure_reason(const ConversionJob& job, const BatchResult& result,
                           const CliOptions& options);

// The dry run's line for a conversion that would go ahead or be refused or skipped:
// "SOURCE -> DESTINATION: FORMAT, W x H[, replaces | exists, refused | exists, skipped]".
std::string dry_run_line(const ConversionJob& job, const BatchResult& result,
                         const CliOptions& options);

// Whether the conversion makes the exit status 1.
bool counts_as_failure(const BatchResult& result, const CliOptions& options);
