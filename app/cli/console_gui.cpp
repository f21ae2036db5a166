/*
 * Prints failures and a progress line to err_, and puts the results of a batch into words.
 * ConsoleLines keeps one line that is redrawn in place: enable_progress has to come before
 * begin_progress for it to appear at the start, started and finished refresh it, and fail takes it
 * away while it prints. The functions after it only build strings or answer questions from a job,
 * its result and the options, and leave the printing to the caller.
 */
#include "app/cli/console_gui.h"

#include "base/printable_name.h"
#include "ui/strings.h"

namespace {

const char* format_name(PictureFormat format) {
  switch (format) {
    case PictureFormat::IFF:
      return "IFF";
    case PictureFormat::JPEG:
      return "JPEG";
    case PictureFormat::PNG:
      return "PNG";
    case PictureFormat::HTML:
      return "HTML";
    case PictureFormat::WEBP:
      return "WebP";
    case PictureFormat::AVIF:
      return "AVIF";
    case PictureFormat::JXL:
      return "JPEG XL";
    case PictureFormat::TIFF:
      return "TIFF";
  }
  return "";
}

// The UTF-8 characters of text (a continuation byte belongs to the one before it).
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  // A continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and it is not
  // counted: "é", two bytes, counts once.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The byte offset of character index (or the end).
std::size_t byte_of(std::string_view text, std::size_t index) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // n is the number of characters begun before this byte, so the returned offset is where a
      // character starts and a cut there does not split one.
      if (n == index) return i;
      ++n;
    }
  }
  return text.size();
}

std::string duration(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 shows as "1:00" and not "0:60". 3725
  // seconds give "1:02:05".
  const auto total = static_cast<long long>(seconds + 0.5);
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char text[32];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", m, s);
  }
  return text;
}

}  // namespace

// Answers at once, without waiting for anyone: a question gets 1 when overwrite_ is set and 0 when
// not, and any other requester gets 0.
std::optional<int> ConsoleGui::OpenRequester(const Requester& requester) {
  // The only question is whether to replace an existing destination.
  if (requester.image == REQIMAGE_QUESTION) return overwrite_ ? 1 : 0;
  return 0;
}

void ConsoleLines::fail(std::string_view source, std::string_view reason) {
  // Saved first because clear_progress resets progress_shown_. The line comes back below the
  // message only if it was there before.
  const bool shown = progress_shown_;
  clear_progress();
  // Names reach the terminal escaped, and a refusal is one line whatever its name holds.
  const std::string name = printable_name(source), why = printable_name(reason);
  std::fprintf(err_, "%s: %s: %s\n", kConvertProgram, name.c_str(), why.c_str());
  std::fflush(err_);
  if (shown) draw();
}

void ConsoleLines::enable_progress(bool enabled, std::size_t columns) {
  progress_enabled_ = enabled;
  columns_ = columns;
}

void ConsoleLines::begin_progress(std::size_t total) {
  total_ = total;
  done_ = 0;
  start_ = std::chrono::steady_clock::now();
  draw();
}

void ConsoleLines::started(std::string_view source) {
  current_ = source;
  draw();
}

void ConsoleLines::finished() {
  ++done_;
  draw();
}

void ConsoleLines::draw() {
  if (!progress_enabled_) return;
  std::optional<double> left;
  // Until one picture is done there is no pace to judge by, and the division would be by zero.
  // With 3 of 12 done after 6 seconds the estimate is 6 / 3 * 9 = 18 seconds.
  if (done_ > 0) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    left = elapsed.count() / static_cast<double>(done_) * static_cast<double>(total_ - done_);
  }
  const std::string line = progress_line(done_, total_, printable_name(current_), left, columns_);
  // The carriage return goes back to the start of the line and ESC[K erases what a longer line
  // left behind. No newline follows, so the next draw can overwrite this one.
  std::fprintf(err_, "\r%s\x1b[K", line.c_str());
  std::fflush(err_);
  progress_shown_ = true;
}

void ConsoleLines::clear_progress() {
  if (progress_shown_) {
    std::fputs("\r\x1b[K", err_);
    std::fflush(err_);
    progress_shown_ = false;
  }
}

// Flattens a requester's text: an escape goes together with the letter after it, and a run of line
// breaks and tabs becomes one space, with none at the start or end.
std::string requester_line(std::string_view body) {
  std::string line;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\x1b') {
      ++i;  // the style letter
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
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

// Keeps both ends of the text, the front getting the odd character: "abcdefghij" in 6 columns
// keeps 3 and 2 and becomes "abc…ij".
std::string shorten_middle(std::string_view text, std::size_t columns) {
  const std::size_t length = characters(text);
  if (length <= columns) return std::string(text);
  // Has to precede the subtraction below, which would wrap around for 0.
  if (columns == 0) return {};
  const std::size_t keep = columns - 1;  // the ellipsis takes one
  const std::size_t front = (keep + 1) / 2, back = keep - front;
  return std::string(text.substr(0, byte_of(text, front))) + "\u2026" +
         std::string(text.substr(byte_of(text, length - back)));
}

std::string progress_line(std::size_t done, std::size_t total, std::string_view name,
                          std::optional<double> seconds_left, std::size_t columns) {
  std::string head = std::string(kConvertProgram) + ": " + std::to_string(done) + "/" +
                     std::to_string(total);
  std::string tail;
  if (seconds_left) tail = "  " + catalog_text(STR_TX_CLI_LEFT, duration(*seconds_left).c_str());
  // One column stays free, so that the line never wraps.
  const std::size_t width = columns > 0 ? columns - 1 : 0;
  // The 2 stands for the spaces between head and name.
  const std::size_t fixed = characters(head) + characters(tail) + 2;
  // With fixed at or above width there is no column for a name, so it is dropped. This also keeps
  // width - fixed in the last line from wrapping around.
  if (name.empty() || fixed >= width) {
    std::string line = head + tail;
    return characters(line) <= width ? line : shorten_middle(line, width);
  }
  return head + "  " + shorten_middle(name, width - fixed) + tail;
}

bool counts_as_failure(const BatchResult& result, const CliOptions& options) {
  switch (result.outcome) {
    case BatchOutcome::Written:
      // A dry run's "exists, refused" is what the real run would fail on.
      return options.dry_run && result.destination_exists && !options.overwrite;
    case BatchOutcome::Skipped:
    case BatchOutcome::Stopped:
      return false;
    case BatchOutcome::Clash:
    case BatchOutcome::LoadFailed:
    case BatchOutcome::SizeZero:
    case BatchOutcome::Declined:
    case BatchOutcome::ScaleFailed:
    case BatchOutcome::WriteFailed:
      return true;
  }
  // Reached only by a value outside the enum, which is counted as a failure.
  return true;
}

// Outcomes that are no failure give an empty text. So does a dry run's refused destination,
// although counts_as_failure is true for it; dry_run_line is what reports that one.
std::string failure_reason(const ConversionJob& job, const BatchResult& result,
                           const CliOptions& options) {
  switch (result.outcome) {
    case BatchOutcome::Written:
    case BatchOutcome::Skipped:
    case BatchOutcome::Stopped:
      return {};
    case BatchOutcome::Clash:
      return catalog_text(STR_TX_CLI_CLASH, printable_name(job.destination).c_str(),
                          printable_name(job.clashes_with.value_or("")).c_str());
    case BatchOutcome::LoadFailed: {
      if (job.source.empty()) return STR_TX_CLI_EMPTY;
      const std::string why = catalog_reason(result.reason.empty() ? "not a picture" : result.reason);
      return catalog_text(STR_TX_CLI_LOAD, why.c_str());
    }
    case BatchOutcome::SizeZero: {
      // A dry run reports the fitted size, which is also the one dry_run_line prints; a real run
      // reports the size that was requested.
      const BatchSize size = options.dry_run ? result.fitted : result.requested;
      return catalog_text(STR_TX_CLI_SIZE, size.width, size.height,
                          static_cast<int>(result.source_width),
                          static_cast<int>(result.source_height));
    }
    case BatchOutcome::Declined:
      return catalog_text(STR_TX_CLI_EXISTS, printable_name(job.destination).c_str());
    case BatchOutcome::ScaleFailed:
    case BatchOutcome::WriteFailed: {
      // requester_line looks for raw escapes and line breaks, so it has to run before
      // printable_name escapes them. A reason that is empty after this gets a general text.
      const std::string line = printable_name(requester_line(result.reason));
      return line.empty() ? std::string(STR_TX_CLI_NOT_WRITTEN) : line;
    }
  }
  return {};
}

std::string dry_run_line(const ConversionJob& job, const BatchResult& result,
                         const CliOptions& options) {
  std::string line = printable_name(job.source) + " -> " + printable_name(job.destination) + ": " +
                     format_name(options.format.value_or(PictureFormat::PNG)) + ", " +
                     std::to_string(result.fitted.width) + " x " +
                     std::to_string(result.fitted.height);
  if (result.destination_exists) {
    line += ", ";
    // finish refuses --skip-existing together with --overwrite, so the order of these tests
    // decides nothing. With neither given the file is refused, the case counts_as_failure reports
    // for a dry run.
    line += options.skip_existing ? STR_TX_CLI_SKIPPED
            : options.overwrite   ? STR_TX_CLI_REPLACES
                                  : STR_TX_CLI_REFUSED;
  }
  return line;
}
