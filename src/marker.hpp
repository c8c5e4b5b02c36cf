// The -c option: look for a marker text in the input and, when it is there,
// copy the input to the output unchanged instead of scrambling it.
#pragma once

// Searches the file in text mode (so on Windows CR LF reads as LF and a 26
// byte ends it). An input that cannot be opened is logged and not found; a
// read error is logged and ends the run with status 1.
bool find_marker(const char* path, const char* marker);

// Handles the third word and the marker after it, continuing the word scan
// at *cursor. Returns when the marker is not found, with the path the pass
// reads the input from (see platform::rereadable); otherwise ends the run.
const char* run_marker_option(const char* in_path, const char* out_path, const char* option, char** cursor);
