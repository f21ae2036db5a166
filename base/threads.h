// How many threads the work on one picture may use (the scaler's row bands, a parallel
// encoder). One setting per calling thread: a batch running several pictures at once gives
// each of its workers a share of the cores; everything else uses them all.
#pragma once

// The cores this process may run on (taskset and cgroup cpusets count), at least 1.
unsigned available_cores();

// Sets the calling thread's budget; 0 means every available core.
void set_picture_thread_budget(unsigned threads);

// The calling thread's budget, at least 1.
unsigned picture_thread_budget();
