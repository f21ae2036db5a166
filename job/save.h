// The conversion job: one press of Convert.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/settings.h"
#include "picture/bitmap.h"
#include "picture/row_progress.h"

struct Picture;
class RequesterServices;

// Why writing path failed with a file-layer code, in plain words from the catalog, naming the
// folder or file at fault where there is one.
std::string write_failure_reason(int32_t code, const char* path);

// 0 when a file exists at path, 1 when none does.
int32_t check_file(const char* path);

// What a job came to, for callers that are not a person at a window (the command line's exit
// status, a batch). Stopped: a stop request (base/stop_request.h) ended it; nothing was
// written and nothing was shown.
// SourceEnded: a streamed source (save_streamed) closed short; nothing was written or shown.
enum class SaveOutcome {
  Written,
  NoPath,
  Declined,
  ScaleFailed,
  WriteFailed,
  NoWriter,
  Stopped,
  SourceEnded,
};

struct SaveResult {
  SaveOutcome outcome = SaveOutcome::Written;
  std::string message;  // the text of the requester that ended the job
};

// Checks the destination, asks before replacing an existing file, scales picture.bitmap to
// the settings' size with their scale quality (or reuses picture.scaled), calls the format's
// writer and tells the user the outcome, all through services (null shows nothing and
// answers no question). A format no writer has writes nothing and ends in "Finished", as the
// window has always done. Touches nothing but its arguments: several jobs may run at once,
// each on a picture and services of its own.
SaveResult save_picture(Picture& picture, const ConversionSettings& settings, const char* path,
                        RequesterServices* services);

// A source the loader is still filling (picture/row_progress.h): the decoder's bitmap, its
// size and colour table, and its rows, which close ok once the whole load has succeeded.
struct StreamedSource {
  const BitMap* bitmap = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> cregs;
  const RowProgress* rows = nullptr;
  const Metadata* metadata = nullptr;  // the source's camera data; none: it has none
  // The new file's blocks, already being made from metadata for the settings' choice; none:
  // the job starts them itself.
  PendingMetadata* pending_metadata = nullptr;
};

// The scaled picture a streamed job leaves, as the record would cache it.
struct ScaledPicture {
  BitMapPtr bitmap;
  int32_t width = 0;
  int32_t height = 0;
};

// save_picture for a streamed source: the same checks, question, texts and file, with the
// scaling and the writing done while the rows come in. Only the bitmap's pixels are read,
// and only the rows already final. If the rows close short the job ends with SourceEnded,
// shows nothing and leaves no file: the load's own failure is what to report.
SaveResult save_streamed(const StreamedSource& source, ScaledPicture* scaled,
                         const ConversionSettings& settings, const char* path,
                         RequesterServices* services);

// The window's job: save_picture on pic with requester_services; the outcome is kept for
// last_save_outcome and last_save_message.
void save(const ConversionSettings& settings, const char* path);
SaveOutcome last_save_outcome();
const std::string& last_save_message();
