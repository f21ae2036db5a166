// The hidden temporaries the file layer has made and not yet renamed or removed, kept where
// a signal handler can reach them: a program ended at once by a second Ctrl-C removes them
// first (unlink is async-signal-safe).
#pragma once

// Remembers a temporary's name; gives its slot, or -1 when every slot is taken (the name
// is then not removed by remove_temporaries_now).
int remember_temporary(const char* name);

// The temporary is gone or in place: nothing to remove.
void forget_temporary(int slot);

// Removes every temporary remembered. Async-signal-safe: for a signal handler whose process
// ends next; a temporary being remembered or forgotten at that moment may be missed.
void remove_temporaries_now();
