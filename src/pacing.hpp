// When the pass sends its result on its way to the disk, and from where
// (pure: the output sends it, output.hpp's pace_output).
#pragma once

#include <cstdint>

// What the pass sends after a chunk: nothing yet (`now` false), or its
// result paced from `from` on, what lies before `from` left to the flush at
// commit.
struct Send {
    bool now;
    std::uint64_t from;
    friend bool operator==(const Send&, const Send&) = default;
};

// Where a search beside the pass may yet throw the result away for a copy
// that shares IN's extents, the copy costs only its flush, which would wait
// for the disk to write all of the result that was sent to it until then.
// So the pass sends nothing while the search reads the first quarter of IN,
// leaves what it made meanwhile to the flush at commit, and paces the rest
// as usual: a marker in that first quarter costs the copy nothing; one
// further on, what the disk wrote after it; and where the marker is absent
// (the common case), the disk idles for that quarter only. Sent nothing
// until the search's end, no marker would cost the copy anything, but the
// disk would idle for the whole search: on a disk half as fast as the
// search, half the time of the run without -c, on top of it. Elsewhere the
// copy writes every byte, and the result is paced from the start.
class WritebackPacing {
public:
    // Paced from the start: a copy would write every byte anyway.
    static WritebackPacing from_start();
    // Nothing sent until the search has read the first quarter of IN's
    // `size` bytes (0: not known, and nothing waited for beyond the first
    // chunk).
    static WritebackPacing after_first_quarter(std::uint64_t size);

    // After a chunk: the pass has written `written` bytes, the search beside
    // it has read `searched` (NO_LIMIT once it has ended), and the pass may
    // be `stopping`, its result to be thrown away, none of it sent to the
    // disk, where a later flush would have to wait for it.
    Send after_chunk(std::uint64_t written, std::uint64_t searched, bool stopping);

private:
    WritebackPacing(bool waiting, std::uint64_t wait_for) : waiting_(waiting), wait_for_(wait_for) {}
    bool waiting_;            // for the search to read `wait_for_` bytes
    std::uint64_t wait_for_;  // bytes of IN the search reads before anything is sent
    std::uint64_t from_ = 0;  // where sending starts: the pass's bytes once the wait ended
};
