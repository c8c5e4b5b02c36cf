// The run sequence: log, help check, the two paths, the optional marker
// option, the scrambling pass, and the exit status.
#pragma once

// The run of the command line `argv` (Windows reads its own: 0, nullptr).
// Returns 0 when the pass has finished; every other outcome ends the process
// from where it happens, with status 0 (help, plain copy) or 1.
int run(int argc, char** argv);

// The run's ending where the C++ runtime ends the run itself (an exception
// it had no memory to make, the command line's own included): status 1 and
// its message, not an abort. run() sets it as the runtime's terminate
// handler before anything else.
[[noreturn]] void end_without_exception();
