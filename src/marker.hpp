// The -c option: look for a marker text in the input and, when it is there,
// copy the input to the output unchanged instead of scrambling it.
#pragma once

// Checks the third word and takes the marker after it, continuing the word
// scan at *cursor; a wrong option or a missing marker is logged and ends the
// run with status 1.
const char* take_marker(const char* option, char** cursor);

// Opens IN once and reads that open file alone, never its name again: the
// search, then the copy (the marker found) or the pass (not found), so that
// whatever happens to IN's name meanwhile, OUT is the very bytes searched,
// copied or scrambled. Returns when OUT is written; every failure is logged
// and ends the run with status 1.
void copy_or_crypt(const char* in_path, const char* out_path, const char* marker);
