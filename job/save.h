// The conversion job: one press of Convert.
#pragma once

#include <cstdint>
#include <string>

#include "convert/write_picture.h"

// Checks the destination, asks before replacing an existing file, scales pic.bitmap to the
// requested size (or reuses pic.scaled), calls the format's writer and tells the user the
// outcome, all through the requesters in use (ui/requesters.h). A format no writer has
// writes nothing and ends in "Finished", as the window has always done.
void save(PictureFormat format, const char* path, int32_t quality, int32_t smoothing,
          int32_t width, int32_t height);

// Why writing path failed with a file-layer code, in plain words from the catalog, naming the
// folder or file at fault where there is one.
std::string write_failure_reason(int32_t code, const char* path);

// 0 when a file exists at path, 1 when none does.
int32_t check_file(const char* path);

// What the last save came to, for callers that are not a person at a window (the command
// line's exit status). message is the text of the requester that ended the job.
enum class SaveOutcome { Written, NoPath, Declined, ScaleFailed, WriteFailed, NoWriter };
SaveOutcome last_save_outcome();
const std::string& last_save_message();
