// The window's batch on the batch engine (job/batch.h): what Convert makes of several
// pictures, and one picture's conversion as the window's loop runs them, one after another
// on a thread of its own, so Cancel can stop between two pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/write_picture.h"
#include "job/batch.h"
#include "scale/scale.h"

// Which field the size was last typed into: that rule gives every picture its size in its
// own proportions.
enum class SizeRule { Percent, Width, Height };

struct WindowBatch {
  std::vector<BatchItem> items;  // <folder>/<source stem>.<extension>, as on the command line
  std::vector<std::string> clashes_with;  // per item: the earlier source it clashes with
  BatchSettings settings;
  bool replace_existing = false;  // "Replace all"; otherwise existing files are skipped
};

// Folders become the picture files in them (not hidden, by name); files stay as given.
std::vector<std::string> expand_sources(const std::vector<std::string>& paths);

// The batch of sources into folder with the window's settings; each picture's size follows
// from its own by rule and size.
WindowBatch plan_window_batch(const std::vector<std::string>& sources, const std::string& folder,
                              const ConversionSettings& settings, SizeRule rule, int32_t size);

// Runs item index of the batch through the engine; blocks until it is done.
BatchResult convert_batch_picture(const WindowBatch& batch, std::size_t index);

// Why a picture was not written, in the user's language; empty when it was.
std::string batch_failure_text(const WindowBatch& batch, std::size_t index,
                               const BatchResult& result);
