// The scrambling pass: a file read a chunk at a time, the key stream applied
// at the offset it counts, and the result written to OUT, which is replaced
// only when complete (I/O; the key stream itself is crypt.hpp).
#pragma once

#include <string_view>

// Writes out_path as in_path with the key stream applied. Returns when done;
// any failure is logged and ends the process with status 1.
void crypt_file(const char* in_path, const char* out_path);

// The pass with the -c search made beside it, so that the disk is busy with
// the result from the start: Scrambled when the marker is not there (OUT is
// written), MarkerSeen as soon as it turns up (OUT untouched). Declined, with
// OUT untouched, where anything fails or OUT would have to be written in
// place: the run then takes the steps one by one, which report what fails.
// Only where the search sees the file as the pass does (not in text mode).
enum class Watched { Scrambled, MarkerSeen, Declined };
Watched crypt_file_unless_marked(const char* in_path, const char* out_path, std::string_view marker);
