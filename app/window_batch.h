// One picture of the window's batch: loaded, sized and written through the conversion job,
// on whichever thread runs the batch. The window's loop (event_loop.cpp) runs these one
// after another on a worker thread and keeps the window answering meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert/write_picture.h"

// Which field the size was last typed into: that rule gives every picture its size in its
// own proportions.
enum class SizeRule { Percent, Width, Height };

struct BatchSettings {
  PictureFormat format = PictureFormat::IFF;
  int32_t quality = 80;
  int32_t smoothing = 0;
  SizeRule rule = SizeRule::Percent;
  int32_t size = 100;  // the percentage, width or height the rule takes
};

struct BatchItem {
  std::string source;
  std::string destination;                  // <folder>/<source stem>.<extension>
  std::optional<std::string> clashes_with;  // an earlier source writes the same file
  bool skip = false;                        // it exists and the user chose to skip those
};

struct BatchResult {
  bool written = false;
  std::string reason;  // why not, in the user's language
};

// The pictures of sources into folder, named as the command line names them.
std::vector<BatchItem> plan_batch(const std::vector<std::string>& sources,
                                  const std::string& folder, PictureFormat format);

// Folders become the files in them (not hidden, by name); files stay as given.
std::vector<std::string> expand_sources(const std::vector<std::string>& paths);

// Converts one picture with pic as its record; answers the job's overwrite question with
// yes (the batch asked its one question before). Its requesters go to no window.
BatchResult convert_batch_picture(const BatchItem& item, const BatchSettings& settings);
