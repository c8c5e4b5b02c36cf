// The steps of opening an output that each system takes its own way, behind
// the skeletons both share (output.cpp). Inside the platform layer only.
#pragma once

#include <cstdio>

namespace platform {

// What an output is made of differs by system: output_posix.hpp, output_win32.hpp.
struct Output;

// The run's one output (see output.hpp: one at a time).
Output& the_output();

// Where the result for `path` goes, which forgets what the output before
// left: a temporary of its own, prepared; OUT itself; or nowhere, errno set
// as opening `path` for writing would set it.
enum class Room { Temporary, InPlace, Refused };
Room prepare_output(Output& output, const char* path, unsigned new_mode);

// The prepared temporary as a stream; nullptr, errno set and the temporary
// dropped, where none can be made.
std::FILE* open_temporary_stream(Output& output);

// OUT to receive the result itself: whether a private file can hold the
// result until it is whole (it is then made), and OUT's stream, from which
// the result goes to OUT at commit if it was staged, else as the run goes.
bool stage_output(Output& output);
std::FILE* open_in_place(Output& output, const char* path);

// Whether OUT receives the result itself only because another program holds
// it and did not let go (Windows), errno then EACCES: how_output_writes
// calls that refused, not written in place, since waiting was given up.
bool held_in_place(Output& output);

// Drops what prepare_output made and nothing was written to yet, keeping errno.
void forget_output(Output& output);

}  // namespace platform
