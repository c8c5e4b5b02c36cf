// How far a long run is, for a person at a terminal: one line on standard
// error, rewritten a few times a second once the run has taken a second, and
// cleared at the end, before any message and on an ending signal. Only where
// the run's messages go to a terminal too (Linux, standard error a terminal):
// never in the log, never to a file or a pipe, never on Windows; and drawn
// only while the run is in the terminal's foreground, to the width it has.
#pragma once

#include <cstdint>

#include "output.hpp"

// A step begins: what it does ("scrambling", "copying"...) and how many
// bytes it will take, 0 where that is not known (a pipe).
void start_progress(const char* doing, std::uint64_t total);

// How many bytes the step has done. Cheap enough for every chunk: a clock
// read, and a line at most every quarter of a second.
void show_progress(std::uint64_t done);

// The step is over, or a message is to be written: the line is cleared, and
// the terminal left as the run found it.
void end_progress();

// These functions, as the steps that tell how far they are take them.
platform::Progress progress_line();

// No line for the rest of the run: OUT is standard output, and whatever
// reads it (a pager) may be drawing on the same terminal.
void hide_progress();
