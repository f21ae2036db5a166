// The conversion job. It looks at what scaling and the writer report: a failure ends in an
// error requester that says what failed and why, never in "Finished".
#include "job/save.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/stop_request.h"
#include "convert/dos_file.h"
#include "convert/write_picture.h"
#include "picture/aspect_fit.h"
#include "picture/picture.h"
#include "base/printable_name.h"
#include "picture/row_progress.h"
#include "scale/scale.h"
#include "ui/requesters.h"
#include "ui/strings.h"

namespace {

SaveResult last_result;

SaveResult end_job(SaveOutcome result, std::string text) { return {result, std::move(text)}; }

// The scaled picture through the format's writer, with the screen's colour map for pens. The
// screen is the one default screen, read only.
int32_t write_file(const ConversionSettings& settings, const char* path, const BitMap* scaled,
                   int32_t width, const RowProgress* rows, PendingMetadata* metadata) {
  const Screen* public_screen = LockPubScreen(nullptr);
  WriterOptions options;
  options.encoding = settings.encoding;
  options.cm = public_screen != nullptr ? &public_screen->ColorMap : nullptr;
  options.width = width;
  options.rows = rows;
  options.pending_metadata = metadata;
  return write_picture(settings.format, path, scaled, options);
}

// What the job works on: the record's source and scaled cache, or a source still decoding.
struct JobPicture {
  const BitMap* bitmap = nullptr;
  uint32_t width = 0;
  const std::vector<uint32_t>* cregs = nullptr;
  const RowProgress* rows = nullptr;  // the source's final rows while it decodes
  const Metadata* metadata = nullptr;  // the source's camera data
  PendingMetadata* pending_metadata = nullptr;  // its blocks already being made, or none
  BitMapPtr* scaled = nullptr;
  int32_t* scaled_width = nullptr;
  int32_t* scaled_height = nullptr;
};

// The folder a path's file would go in ("." for a bare name).
std::string folder_of(const char* path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The nearest folder on the way to path that is missing or not a folder, for a reason that
// names it; none when every folder is there.
std::optional<std::pair<std::string, bool>> broken_folder(const char* path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::optional<std::pair<std::string, bool>> found;
  std::error_code error;
  while (!folder.empty()) {
    const std::filesystem::file_status status = std::filesystem::status(folder, error);
    if (status.type() == std::filesystem::file_type::directory) break;
    // Keep climbing: the outermost missing folder is the one to create first.
    found = {folder.string(), status.type() == std::filesystem::file_type::not_found};
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return found;
}

}  // namespace

std::string write_failure_reason(int32_t code, const char* path) {
  if (path == nullptr) path = "";
  switch (code) {
    case ERROR_OBJECT_NOT_FOUND:
    case ERROR_DIR_NOT_FOUND: {
      if (const auto folder = broken_folder(path)) {
        return catalog_text(folder->second ? STR_TX_WHY_NO_FOLDER : STR_TX_WHY_NOT_FOLDER,
                           printable_name(folder->first).c_str());
      }
      break;
    }
    case ERROR_OBJECT_WRONG_TYPE: return catalog_text(STR_TX_REQ_FOLDER, printable_name(path).c_str());
    case ERROR_WRITE_PROTECTED: {
      // Replacing needs the file writable, a new file the folder.
      const std::string where = check_file(path) == 0 ? std::string(path) : folder_of(path);
      return catalog_text(STR_TX_WHY_DENIED, printable_name(where).c_str());
    }
    case ERROR_DISK_WRITE_PROTECTED: return catalog_text(STR_TX_WHY_READ_ONLY, printable_name(path).c_str());
    case ERROR_DISK_FULL: return STR_TX_WHY_FULL;
    case ERROR_NO_FREE_STORE: return STR_TX_WHY_MEMORY;
    case ERROR_OBJECT_TOO_LARGE: return STR_TX_WHY_TOO_LARGE;
    case ERROR_INVALID_COMPONENT_NAME: return STR_TX_WHY_LONG_NAME;
    default: break;
  }
  return catalog_error_text(code, dos_error_text(code));
}

int32_t check_file(const char* path) {
  if (path == nullptr || *path == '\0') return 1;
  // Whether anything stands under the name, readable or not: a file we may not read must
  // still bring the overwrite question. A dangling link counts too.
  struct stat status;
  return lstat(path, &status) == 0 ? 0 : 1;
}

namespace {

SaveResult scale_failed(RequesterServices* services, const JobPicture& picture, int32_t width,
                        int32_t height) {
  std::string why = STR_TX_WHY_MEMORY;
  if (picture.bitmap == nullptr) {
    why = STR_TX_WHY_NO_SOURCE;
  } else if (width <= 0 || height <= 0) {
    why = catalog_text(STR_TX_WHY_SIZE, width, height);
  } else if (*picture.scaled_width <= 0 || *picture.scaled_height <= 0) {
    // A box so far from the picture's proportions that a fitted side is 0.
    why = catalog_text(STR_TX_WHY_SIZE, *picture.scaled_width, *picture.scaled_height);
  }
  std::string text = catalog_text(STR_TX_REQ_SCALE_ERR, width, height, why.c_str());
  // The requester's reason is a line of its own and starts as one; the message keeps it as
  // the command line prints it, after a colon.
  show_requester(services, REQIMAGE_ERROR,
                 catalog_text(STR_TX_REQ_SCALE_ERR, width, height, capitalised(why).c_str()).c_str(),
                 "_Ok");
  return end_job(SaveOutcome::ScaleFailed, std::move(text));
}

SaveResult run_job(const JobPicture& picture, const ConversionSettings& settings,
                   const char* path, RequesterServices* services) {
  const int32_t width = settings.width;
  const int32_t height = settings.height;
  if (path == nullptr || *path == '\0') {
    show_requester(services, REQIMAGE_ERROR, STR_TX_REQ_PATH, "_Ok");
    return end_job(SaveOutcome::NoPath, STR_TX_REQ_PATH);
  }
  // A folder can never become the picture: say so rather than ask about replacing it. A link
  // to a folder counts too, as writing would follow it.
  struct stat status;
  if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) {
    std::string text = catalog_text(STR_TX_REQ_FOLDER, printable_name(path).c_str());
    show_requester(services, REQIMAGE_ERROR, text.c_str(), "_Ok");
    return end_job(SaveOutcome::WriteFailed, std::move(text));
  }
  // A size the format cannot hold is refused before the question and before any scaling.
  if (picture.bitmap != nullptr && width > 0 && height > 0) {
    int32_t fitted_width = width;
    int32_t fitted_height = height;
    const auto source_height = static_cast<int32_t>(GetBitMapAttr(picture.bitmap, BMA_HEIGHT));
    if (picture.width > 0 && source_height > 0 &&
        !(width == static_cast<int32_t>(picture.width) && height == source_height)) {
      fit_to_aspect(static_cast<int32_t>(picture.width), source_height, &fitted_width,
                    &fitted_height);
    }
    if (const int32_t code = check_picture_size(settings.format, fitted_width, fitted_height)) {
      std::string text =
          catalog_text(STR_TX_REQ_SAVE_ERR, path, write_failure_reason(code, path).c_str());
      show_requester(services, REQIMAGE_ERROR, text.c_str(), "_Ok");
      return end_job(SaveOutcome::WriteFailed, std::move(text));
    }
  }
  if (check_file(path) == 0) {
    // Only "_Yes" replaces the file; "_No", or no requester at all, ends the job.
    const std::string question =
        catalog_text(STR_TX_REQ_EXISTS, printable_name(path).c_str()) + "\n" + STR_TX_REQ_OVER;
    if (show_requester(services, REQIMAGE_QUESTION, question.c_str(), STR_TX_REQ_YN) != 1) {
      return end_job(SaveOutcome::Declined, question);
    }
  }

  BitMapPtr& scaled = *picture.scaled;
  std::unique_ptr<StreamedScale> streamed;
  if (!(scaled && *picture.scaled_width == width && *picture.scaled_height == height)) {
    *picture.scaled_width = width;
    *picture.scaled_height = height;
    scaled.reset();
    if (picture.rows != nullptr) {
      streamed = StreamedScale::start(picture.bitmap, static_cast<int32_t>(picture.width),
                                      picture.scaled_width, picture.scaled_height, picture.cregs,
                                      settings.scale, picture.rows);
    }
    if (!streamed) {
      if (picture.rows != nullptr && !picture.rows->wait_closed()) {
        return end_job(SaveOutcome::SourceEnded, {});
      }
      scaled = scale_bitmap(picture.bitmap, static_cast<int32_t>(picture.width),
                            picture.scaled_width, picture.scaled_height, picture.cregs,
                            settings.scale);
      if (stop_requested()) {
        scaled.reset();
        return end_job(SaveOutcome::Stopped, {});
      }
      if (!scaled) return scale_failed(services, picture, width, height);
    }
  } else if (picture.rows != nullptr && !picture.rows->wait_closed()) {
    return end_job(SaveOutcome::SourceEnded, {});
  }

  // A streamed scale that did not finish: the source's fault, a stop, or memory.
  const auto unfinished = [&]() {
    if (!picture.rows->wait_closed()) return end_job(SaveOutcome::SourceEnded, {});
    if (stop_requested()) return end_job(SaveOutcome::Stopped, {});
    return scale_failed(services, picture, width, height);
  };
  if (!is_picture_format(settings.format)) {
    if (streamed && !(scaled = streamed->finish())) return unfinished();
    // No writer has this number; nothing was asked to be written.
    show_requester(services, REQIMAGE_INFO, STR_TX_REQ_FINISH, "_Ok");
    return end_job(SaveOutcome::NoWriter, STR_TX_REQ_FINISH);
  }
  // The camera data made true for the new file (its size, turned pixels, the place only when
  // asked), while the writer works.
  const bool carried = picture.metadata != nullptr && carries_metadata(settings.format) &&
                       *picture.scaled_width > 0 && *picture.scaled_height > 0;
  std::optional<PendingMetadata> own;
  PendingMetadata* made = picture.pending_metadata;
  if (!carried) {
    made = nullptr;
  } else if (made == nullptr) {
    made = &own.emplace(*picture.metadata, settings.encoding.metadata);
  }
  if (made != nullptr) {
    made->set_size(static_cast<uint32_t>(*picture.scaled_width),
                   static_cast<uint32_t>(*picture.scaled_height));
  }
  int32_t code = 0;
  if (streamed) {
    // The writer takes each row as the scaler makes it; its file is finished only once the
    // last row is, which waits for the source to be vouched for.
    code = write_file(settings, path, streamed->destination(), *picture.scaled_width,
                      &streamed->rows(), made);
    scaled = streamed->finish();
    if (!scaled) return unfinished();
  } else {
    code = write_file(settings, path, scaled.get(), *picture.scaled_width, nullptr, made);
  }
  if (code != 0) {
    // A writer that saw the request failed on it; the file layer has discarded its file.
    if (stop_requested()) return end_job(SaveOutcome::Stopped, {});
    const std::string why = write_failure_reason(code, path);
    std::string text = catalog_text(STR_TX_REQ_SAVE_ERR, printable_name(path).c_str(), why.c_str());
    show_requester(services, REQIMAGE_ERROR,
                   catalog_text(STR_TX_REQ_SAVE_ERR, printable_name(path).c_str(),
                                capitalised(why).c_str())
                       .c_str(),
                   "_Ok");
    return end_job(SaveOutcome::WriteFailed, std::move(text));
  }
  show_requester(services, REQIMAGE_INFO, STR_TX_REQ_FINISH, "_Ok");
  return end_job(SaveOutcome::Written, STR_TX_REQ_FINISH);
}

}  // namespace

SaveResult save_picture(Picture& picture, const ConversionSettings& settings, const char* path,
                        RequesterServices* services) {
  JobPicture job;
  job.bitmap = picture.bitmap.get();
  job.width = picture.width;
  job.cregs = &picture.cregs;
  job.scaled = &picture.scaled;
  job.scaled_width = &picture.scaled_width;
  job.scaled_height = &picture.scaled_height;
  job.metadata = &picture.metadata;
  return run_job(job, settings, path, services);
}

SaveResult save_streamed(const StreamedSource& source, ScaledPicture* scaled,
                         const ConversionSettings& settings, const char* path,
                         RequesterServices* services) {
  JobPicture job;
  job.bitmap = source.bitmap;
  job.width = source.width;
  job.cregs = &source.cregs;
  job.rows = source.rows;
  job.scaled = &scaled->bitmap;
  job.scaled_width = &scaled->width;
  job.scaled_height = &scaled->height;
  job.metadata = source.metadata;
  job.pending_metadata = source.pending_metadata;
  return run_job(job, settings, path, services);
}

void save(const ConversionSettings& settings, const char* path) {
  last_result = save_picture(pic, settings, path, requester_services);
}

SaveOutcome last_save_outcome() { return last_result.outcome; }
const std::string& last_save_message() { return last_result.message; }
