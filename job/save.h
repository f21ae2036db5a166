// The conversion job: one press of Convert.
#pragma once

#include <cstdint>
#include <string>

#include "convert/write_picture.h"
#include "scale/scale.h"

struct Picture;
class RequesterServices;

// Why writing path failed with a file-layer code, in plain words from the catalog, naming the
// folder or file at fault where there is one.
std::string write_failure_reason(int32_t code, const char* path);

// 0 when a file exists at path, 1 when none does.
int32_t check_file(const char* path);

// What a job came to, for callers that are not a person at a window (the command line's exit
// status, a batch). Stopped: a stop request (picture/stop_request.h) ended it; nothing was
// written and nothing was shown.
enum class SaveOutcome { Written, NoPath, Declined, ScaleFailed, WriteFailed, NoWriter, Stopped };

struct SaveResult {
  SaveOutcome outcome = SaveOutcome::Written;
  std::string message;  // the text of the requester that ended the job
};

// Checks the destination, asks before replacing an existing file, scales picture.bitmap to
// the requested size with the given quality (or reuses picture.scaled), calls the format's
// writer and tells the user the outcome, all through services (null shows nothing and
// answers no question). A format no writer has writes nothing and ends in "Finished", as the
// window has always done. Touches nothing but its arguments: several jobs may run at once,
// each on a picture and services of its own.
SaveResult save_picture(Picture& picture, ScaleQuality quality, RequesterServices* services,
                        PictureFormat format, const char* path, int32_t quality_jpeg,
                        int32_t smoothing, int32_t width, int32_t height);

// The window's job: save_picture on pic with status_scale and requester_services; the outcome
// is kept for last_save_outcome and last_save_message.
void save(PictureFormat format, const char* path, int32_t quality, int32_t smoothing,
          int32_t width, int32_t height);
SaveOutcome last_save_outcome();
const std::string& last_save_message();
