// The batch engine: a list of conversions run on several worker threads, each worker with
// a picture record and requester services of its own. The command line runs it on its main
// thread; the window may run it from a thread of its own. It prints nothing: everything it
// has to say comes back through the callbacks.
//
// Each conversion is what the window does for one source: load it, work out the requested
// size from its size, and run the conversion job (job/save.h) on the worker's record. A
// worker with more than one core's share starts the job on the decoder's rows while the
// picture still decodes, where the decoder offers them (picture/row_progress.h): the same
// file and the same outcome, sooner.
// The bytes written do not depend on the number of workers: the per-picture work (scaling,
// encoding) gives the same result for any thread budget.
//
// A stop request (base/stop_request.h) ends the run promptly: the conversions that are
// running fail between rows with BatchOutcome::Stopped (the file layer discards what they
// had begun), the ones not yet started are reported as Stopped without being touched, and
// pictures already written stay written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/settings.h"
#include "ui/requesters.h"

struct BatchItem {
  std::string source;       // the file to read; also the name the callbacks report
  std::string destination;  // the file to write
  // When set, the picture is decoded from these bytes instead of the file named source (a
  // picture read from standard input); they must outlive the run.
  std::optional<std::span<const uint8_t>> source_data;
  // Set when the caller already knows the conversion must be refused (two sources of one
  // run with one destination): the conversion is reported as Clash and nothing is read.
  bool clash = false;
  // Set when the caller could not read the source itself (standard input): reported as
  // LoadFailed with this reason.
  std::string load_error;
  // A folder made (with its parents) just before the destination is written, once the
  // source has loaded; empty for none.
  std::string folder_to_make;
};

struct BatchSize {
  int32_t width = 0;
  int32_t height = 0;
};

struct BatchSettings {
  // What every conversion makes; its width and height are replaced by requested_size's.
  ConversionSettings conversion;
  // The size the conversion asks for, from the source's size; by default the source size.
  // Called on the worker threads; it must not touch shared state.
  std::function<BatchSize(uint32_t source_width, uint32_t source_height)> requested_size;
  // An existing destination is left alone, before the source is even read (in a dry run
  // after, for the size): outcome Skipped.
  bool skip_existing = false;
  // Load and size only: nothing is written, no question is asked, and the result says what
  // the run would do (fitted size, whether a file stands at the destination).
  bool dry_run = false;
  // A written destination gets the source's modification time (nanoseconds kept).
  bool keep_time = false;
  // While the workers run, the calling thread holds SIGINT, SIGTERM and SIGHUP back and the
  // workers take them, so that such a signal interrupts a read a worker is waiting in (a
  // FIFO, a slow disk) instead of landing on a thread that only waits. For a front end
  // whose handler of these signals requests the stop (base/stop_request.h).
  bool stop_signals_to_workers = false;
  // Worker threads: 0 means one per available core (base/threads.h). Never more than there
  // are conversions. Each worker's pictures get the cores divided among the workers.
  unsigned jobs = 0;
};

enum class BatchOutcome {
  Written,      // the destination was written (or, in a dry run, would be)
  Skipped,      // skip_existing and a file stands at the destination
  Clash,        // BatchItem::clash
  LoadFailed,   // reason: why the source could not be read
  SizeZero,     // the requested (or, in a dry run, the fitted) size has a side of 0 or less
  Declined,     // a file stands at the destination and the services did not answer "Yes"
  ScaleFailed,  // reason: the job's message
  WriteFailed,  // reason: the job's message (a failure of keep_time too)
  Stopped,      // a stop request ended it, or came before it started
};

struct BatchResult {
  BatchOutcome outcome = BatchOutcome::Stopped;
  std::string reason;                         // the job's or the loader's words; may be empty
  uint32_t source_width = 0, source_height = 0;  // once loaded
  BatchSize requested;                        // once loaded
  BatchSize fitted;                           // the size scale_bitmap gives, once loaded
  bool destination_exists = false;            // seen before writing (dry run and skip_existing)
};

struct BatchCallbacks {
  // Makes the requester services of one worker (0 .. workers-1), called once per worker on
  // the thread that runs the batch before any conversion starts. They answer the overwrite
  // question (and see the job's other requesters) for every conversion of that worker, on
  // the worker's thread. Null, or a null result: no requesters, so an existing destination
  // is declined.
  std::function<std::unique_ptr<RequesterServices>(unsigned worker)> make_services;
  // The conversion at index starts (on its worker's thread).
  std::function<void(std::size_t index, unsigned worker)> started;
  // The conversion at index is over (on its worker's thread), in the order they end.
  std::function<void(std::size_t index, const BatchResult& result)> finished;
  // The same results once more, in the order of the items: index i is delivered as soon as
  // items 0 .. i have all finished (on whichever thread finished the last of them).
  std::function<void(std::size_t index, const BatchResult& result)> in_order;
};

// Runs every item and returns the results in the order of the items. Call it from a thread
// that outlives the run (the main thread, or one the window keeps): it prepares the decoders
// there (picture/datatypes.h). The callbacks are
// called one at a time (never two at once), so they may share state without a lock of
// their own; they must not call run_batch.
std::vector<BatchResult> run_batch(std::span<const BatchItem> items, const BatchSettings& settings,
                                   const BatchCallbacks& callbacks);

// The number of workers run_batch uses for count items and a jobs setting.
unsigned batch_workers(std::size_t count, unsigned jobs);
