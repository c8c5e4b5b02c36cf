// The run sequence: log, help check, the two paths, the optional marker
// option, the scrambling pass, and the exit status.
#pragma once

// Returns 0 when the pass has finished; every other outcome ends the process
// from where it happens, with status 0 (help, plain copy) or 1.
int run(char* tail);
