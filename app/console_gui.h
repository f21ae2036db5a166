// The requesters for picarello-convert: no window, and every requester answered on the
// spot. The overwrite question is answered by -y; an error requester becomes the one line on
// standard error that names the source and the reason; "Finished" says nothing.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "ui/requesters.h"

class ConsoleGui final : public RequesterServices {
 public:
  ConsoleGui(bool overwrite, std::FILE* err) : overwrite_(overwrite), err_(err) {}

  // A new conversion: the names its messages use.
  void begin(std::string source, std::string destination);
  // Reports the current conversion as failed: one line, the first reason only.
  void fail(std::string_view reason);
  bool failed() const { return failed_; }

  // The one-line count "done of total", redrawn in place; only when enabled (a terminal).
  void enable_progress(bool enabled) { progress_enabled_ = enabled; }
  void progress(std::size_t done, std::size_t total);
  void clear_progress();

  std::optional<int> OpenRequester(const Requester& requester) override;

 private:
  bool overwrite_;
  std::FILE* err_;
  std::string source_;
  std::string destination_;
  bool failed_ = false;
  bool progress_enabled_ = false;
  bool progress_shown_ = false;
};

// A requester's body as one plain line: style switches dropped, line breaks made spaces.
std::string requester_line(std::string_view body);
