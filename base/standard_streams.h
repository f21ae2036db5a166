// The three standard descriptors, made sure of before anything opens a file: a program
// started with one of them closed (`2>&-`, a service) would otherwise hand that number to
// the first file it opens, and whatever it prints would land in that file.
#pragma once

// Opens /dev/null onto each of 0, 1 and 2 that is closed, the wrong way round (standard
// input for writing, the others for reading): the number is taken, and reading or writing
// it still fails as on a closed one, so a listing that goes nowhere is still an error. False
// when that cannot be done, and nothing may be printed.
bool open_standard_streams();
