// The -c option: look for a marker text in the input and, when it is there,
// copy the input to the output unchanged instead of scrambling it.
#pragma once

#include <cstdio>

#include "output.hpp"

// Checks the third word and takes the marker after it, continuing the word
// scan at *cursor; a wrong option or a missing marker is logged and ends the
// run with status 1.
const char* take_marker(const char* option, char** cursor);

// The -c run. IN is opened once (run.cpp), and every reader (the search,
// then the copy or the pass) reads that open file from its start, never
// IN's name again: whatever happens to the name meanwhile, OUT is the very
// bytes searched, copied or scrambled. Each step logs its failure and ends
// the run with status 1.

// What stands for IN from then on: `in` itself where it can be read again
// from its start; where it cannot (a pipe, which would give a second reader
// only what the first left over), a private copy of all it holds, and `in`
// is closed.
std::FILE* input_or_private_copy(std::FILE* in, const char* in_path);

// The search, then the copy (the marker found) or the pass (not found), into
// `out_over_in` where IN is OUT, else into an output for `out_path` that a
// new OUT makes with `new_mode`. Returns when OUT is written; a marker found
// ends the run with status 0.
void copy_or_crypt(std::FILE* in, const char* in_path, platform::Output* out_over_in, const char* out_path,
                   unsigned new_mode, const char* marker);
