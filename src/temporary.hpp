// The name of a temporary that the result is written to beside OUT, on both
// systems: `.brenvex-PID-N`. Tests include it to recognise one.
#pragma once

#include <string>

namespace platform {

// So that a person who finds one left behind (a run killed at the one moment
// a result has a name of ours) can tell whose it is: the dot keeps it out of
// a plain listing, the process id says which run, and N counts the attempts.
inline constexpr char TEMPORARY_PREFIX[] = ".brenvex-";

// Names tried before the run gives up. Only a name that exists already is
// passed over for the next (any other error is the folder's, reported at
// once), and with the process id in it that is rare: one left by an earlier
// run that had the same id, or made by someone else. 100 is far more than
// such leftovers come to, and still bounds the run where a folder is full
// of them.
inline constexpr unsigned TEMPORARY_TRIES = 100;

// The log's line while OUT is written into from the whole result that a
// temporary holds, and its last line where the run ends before OUT is whole.
inline constexpr char RESULT_KEPT[] = "The whole result is in %s; write it into OUT to finish.\n";

// The temporary's name at `attempt` (0 to TEMPORARY_TRIES - 1) for the
// process `pid`: the run's own, so that two runs never take each other's.
inline std::string temporary_name(unsigned long pid, unsigned attempt) {
    return TEMPORARY_PREFIX + std::to_string(pid) + "-" + std::to_string(attempt);
}

}  // namespace platform
