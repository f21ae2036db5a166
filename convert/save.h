// The conversion job: one press of Convert.
#pragma once

#include <cstdint>
#include <string>

// Format numbers: the position in the format pop-up.
enum FormatNumber : uint16_t { FORMAT_IFF = 0, FORMAT_JPEG = 1, FORMAT_PNG = 2, FORMAT_HTML = 3 };

// Checks the destination, asks before replacing an existing file, scales pic.bitmap to the
// requested size (or reuses pic.scaled), calls the format's writer and tells the user the
// outcome, all through the requesters of the GUI services in use.
void save(uint16_t format, const char* path, int32_t quality, int32_t smoothing, int32_t width,
          int32_t height);

// 0 when a file exists at path, 1 when none does.
int32_t check_file(const char* path);

// What the last save came to, for callers that are not a person at a window (the command
// line's exit status). message is the text of the requester that ended the job.
enum class SaveOutcome { Written, NoPath, Declined, ScaleFailed, WriteFailed, NoWriter };
SaveOutcome last_save_outcome();
const std::string& last_save_message();
