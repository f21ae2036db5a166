// A request to stop the work in hand (Ctrl-C, SIGTERM, SIGHUP), set from a signal handler and
// tested between rows by the decoders, the scaler and the writers. A stopped step fails like
// any other, so what is half made is discarded by the usual failure paths.
#pragma once

// Records the request; async-signal-safe (one lock-free atomic store). The number is kept
// for the exit status; a second request keeps the first number.
void request_stop(int signal_number) noexcept;

// Whether a stop was requested; cheap enough for every row.
bool stop_requested() noexcept;

// The signal number of the request, or 0.
int stop_signal() noexcept;

// Forgets the request: the window after a stopped batch, and tests.
void clear_stop_request() noexcept;
