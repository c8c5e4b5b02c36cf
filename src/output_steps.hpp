// The steps of an output that each system takes its own way, behind the
// skeleton both share (output_steps.cpp). Inside the platform layer only.
#pragma once

#include "output.hpp"

namespace platform {

// A fresh output, with nothing made yet.
Output* new_output();

// Where the result for `path` goes, made ready in `output`: a temporary of
// its own (Replacing), a private file that OUT receives it from once whole
// (Staged), OUT itself (AsItGoes); or nowhere, errno set as opening `path`
// for writing would set it.
Writes prepare_output(Output& output, const char* path, const OutputFor& what);

// The stream the result is written to, where prepare_output placed it, by
// the way it chose (`writes`, which the output keeps from here). False,
// errno set, where it cannot be had.
bool open_output_stream(Output& output, Writes writes, const char* path);

// Ends `output`: its stream closed, and whatever it made that was not
// committed removed (a result kept for the user aside), keeping errno.
void drop_output(Output* output);

}  // namespace platform
