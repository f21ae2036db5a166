/*
 * Turns the outcome of one conversion into at most one failure line on the stream it was given.
 * begin() stores the names and clears the failure flag; the first fail() after it prints, whether
 * called directly or through OpenRequester(), and later ones are dropped. The progress line shares
 * that stream, so it is wiped before a failure is printed.
 */
#include "app/console_gui.h"

#include "app/cli_options.h"
#include "ui/strings.h"

void ConsoleGui::begin(std::string source, std::string destination) {
  source_ = std::move(source);
  destination_ = std::move(destination);
  failed_ = false;
}

void ConsoleGui::fail(std::string_view reason) {
  if (failed_) {
    return;
  }
  failed_ = true;
  clear_progress();
  std::fprintf(err_, "%s: %s: %.*s\n", kConvertProgram, source_.c_str(),
               static_cast<int>(reason.size()), reason.data());
  std::fflush(err_);
}

void ConsoleGui::progress(std::size_t done, std::size_t total) {
  if (!progress_enabled_) {
    return;
  }
  // No newline: the carriage return and the erase to end of line let the next count overwrite this
  // one.
  std::fprintf(err_, "\r%s: %zu/%zu\x1b[K", kConvertProgram, done, total);
  std::fflush(err_);
  progress_shown_ = true;
}

void ConsoleGui::clear_progress() {
  if (progress_shown_) {
    std::fputs("\r\x1b[K", err_);
    std::fflush(err_);
    progress_shown_ = false;
  }
}

std::optional<int> ConsoleGui::OpenRequester(const Requester& requester) {
  switch (requester.image) {
    case REQIMAGE_QUESTION:
      // The only question is whether to replace an existing destination.
      if (overwrite_) {
        return 1;
      }
      fail(catalog_text(STR_TX_CLI_EXISTS, destination_.c_str()));
      return 0;
    case REQIMAGE_ERROR:
      fail(requester_line(requester.body));
      return 0;
    default:
      return 0;
  }
}

std::string requester_line(std::string_view body) {
  std::string line;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\x1b') {
      ++i;  // the style letter
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      // A run of breaks gives one space and leading ones none: "\na\n\nb" becomes "a b".
      if (!line.empty() && line.back() != ' ') {
        line += ' ';
      }
      continue;
    }
    line += c;
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}
