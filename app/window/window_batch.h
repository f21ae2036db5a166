// The window's batch on the batch engine (job/batch.h): what Convert makes of several
// pictures, and the run of them that the window's loop starts on a thread of its own.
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

// Folders become the picture files in them (not hidden, by name); files stay as given. The
// other files of those folders are counted in passed_over when it is given.
std::vector<std::string> expand_sources(const std::vector<std::string>& paths,
                                        std::size_t* passed_over = nullptr);

// The batch of sources into folder with the window's settings; each picture's size follows
// from its own by rule and size.
WindowBatch plan_window_batch(const std::vector<std::string>& sources, const std::string& folder,
                              const ConversionSettings& settings, SizeRule rule, int32_t size);

// Runs the batch through the engine's workers, as the command line does (the same files for
// any number of workers); blocks until it is done. progress gets the engine's started and
// finished calls; its services are the batch's own.
std::vector<BatchResult> run_window_batch(const WindowBatch& batch, BatchCallbacks progress);

// Why a picture was not written, in the user's language; empty when it was.
std::string batch_failure_text(const WindowBatch& batch, std::size_t index,
                               const BatchResult& result);

// The requester that ends a batch: written and skipped counted (skipped ones are no
// failures), cancelled ones counted, the failures listed one by one with their reasons. An
// error symbol only when something failed. results may be shorter than the batch (the rest
// never ran).
struct BatchSummary {
  int image = 0;
  std::string body;
};
BatchSummary batch_summary(const WindowBatch& batch, const std::vector<BatchResult>& results);
