// Ctrl-C, SIGTERM and SIGHUP for picarello-convert: the first asks the work to stop (the
// conversions that are running fail between rows, the file layer removes their temporaries,
// and the program ends with 128 + the signal's number); a second, of any of the three, ends
// the program at once, removing the hidden temporaries first.
#pragma once

void catch_stop_signals();
