// The standard streams a program was started without.
//
// A program started with standard input, output or error closed (`qvl ...
// >&-`, a service manager that closes them) has that descriptor number
// free, and the next file, pipe or socket it opens takes it: what the
// program then prints lands in that file, or in the /dev/null kept for
// children, and the command reports success for an answer nobody got.
// Every program linking this library holds the missing ones before its
// own set-up runs, so they stay missing to the program and to what it
// prints: a read of a missing input and a write to a missing output fail
// with "bad file descriptor", as on a closed one.
#pragma once

namespace qvl::base {

// Puts /dev/null, opened the wrong way round (write-only for input,
// read-only for output and error) and close-on-exec, on each of 0, 1 and 2
// that is not open. Runs by itself at program start; calling it again does
// nothing more.
void HoldMissingStandardStreams();

}  // namespace qvl::base
