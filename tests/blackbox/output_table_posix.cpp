// What OUT becomes on Linux: replaced whole or left as it was, whatever fails
// part way, with the mode it had; what is not a regular file is written as it is.
#include "harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace {

// A FIFO "fifo" in dir that gives TEXT to the run that reads it. A reader of
// our own, after the run, lets the writer finish should the run not read it.
void make_fifo_with_text(const fs::path& dir, AfterRun& after_run) {
    const fs::path fifo = dir / "fifo";
    ::mkfifo(fifo.c_str(), 0640);
    auto writer = std::make_shared<std::thread>([fifo] { std::ofstream(fifo, std::ios::binary) << TEXT; });
    after_run.emplace_back([writer, fifo] {
        const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        writer->join();
        ::close(unblock);
    });
}

// clang-format off
std::vector<RunCase> output_cases() {
    const std::string data = painted(3 * CHUNK_SIZE + 17);
    const std::string text = TEXT + painted(3 * CHUNK_SIZE + 17);  // needle in its first line
    const Files in{{"in", data}};
    const Files text_in{{"in", text}};
    const Files old{{"out", "old contents\n"}};
    const char* too_large = "crypt: error: writing: out : File too large\n";
    const char* copy_too_large = "Error copying in to out File too large\n";
    // Where the run makes its private files, as it picks the folder.
    const char* tmpdir = std::getenv("TMPDIR");
    static const std::string copy_too_large_aside = std::string("Error writing the copy of /dev/stdin in ") +
                                                    (tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp") +
                                                    " File too large\n";
    auto link_to_real = [](const fs::path& dir, AfterRun&) { fs::create_symlink("real", dir / "link"); };
    auto second_name = [](const fs::path& dir, AfterRun&) { fs::create_hard_link(dir / "out", dir / "other"); };
    // Past a chunk, so the limit is met part way, after OUT would have been truncated.
    const long long past_a_chunk = CHUNK_SIZE + 1000;
    const Files locked_old{{"locked", DIRECTORY}, {"locked/out", "old contents\n"}};
    const Files scrambled_out = with(in, {{"out", scrambled(data)}});

    return {
        {.name = "PassPastSizeLimit", .tail = "in out", .given = in, .expected = in, .status = 1, .log = too_large,
         .io = {.file_size_limit = past_a_chunk}},
        {.name = "PassPastSizeLimitOldOutputKept", .tail = "in out", .given = with(in, old),
         .expected = with(in, old), .status = 1, .log = too_large, .io = {.file_size_limit = past_a_chunk}},
        {.name = "CopyPastSizeLimit", .tail = "in out -c \"needle\"", .given = text_in, .expected = text_in,
         .status = 1, .log = copy_too_large, .io = {.file_size_limit = past_a_chunk}},
        {.name = "CopyPastSizeLimitOldOutputKept", .tail = "in out -c \"needle\"", .given = with(text_in, old),
         .expected = with(text_in, old), .status = 1, .log = copy_too_large,
         .io = {.file_size_limit = past_a_chunk}},
        {.name = "MarkerAbsentPastSizeLimitOldOutputKept", .tail = "in out -c \"absent\"",
         .given = with(text_in, old), .expected = with(text_in, old), .status = 1, .log = too_large,
         .io = {.file_size_limit = past_a_chunk}},
        {.name = "PipedInput", .tail = "/dev/stdin out", .expected = {{"out", scrambled(data)}},
         .io = {.input = data}},
        {.name = "PipedInputMarkerFound", .tail = "/dev/stdin out -c \"needle\"", .expected = {{"out", text}},
         .io = {.input = text}},
        {.name = "PipedInputMarkerAbsent", .tail = "/dev/stdin out -c \"absent\"",
         .expected = {{"out", scrambled(text)}}, .io = {.input = text}},
        // The pipe is copied aside before the search, past the limit too: the
        // copy's writing fails, not IN's reading.
        {.name = "PipedInputPastSizeLimit", .tail = "/dev/stdin out -c \"absent\"", .status = 1,
         .log = copy_too_large_aside.c_str(), .io = {.input = text, .file_size_limit = past_a_chunk}},
        {.name = "PipedEmptyInputMarkerAbsent", .tail = "/dev/stdin out -c \"absent\"", .expected = {{"out", ""}},
         .io = {.input = ""}},
        {.name = "StandardOutput", .tail = "in /dev/stdout", .given = in, .expected = in, .output = scrambled(data)},
        {.name = "StandardOutputCopy", .tail = "in /dev/stdout -c \"needle\"", .given = text_in, .expected = text_in,
         .output = text},
        {.name = "StandardOutputMarkerAbsent", .tail = "in /dev/stdout -c \"absent\"", .given = text_in,
         .expected = text_in, .output = scrambled(text)},
        {.name = "SymlinkStaysALink", .tail = "in link", .given = with(in, {{"real", "old"}}),
         .expected = with(in, {{"link", scrambled(data)}, {"real", scrambled(data)}}), .prepare = link_to_real},
        {.name = "DanglingSymlinkGetsItsTarget", .tail = "in link", .given = in,
         .expected = with(in, {{"link", scrambled(data)}, {"real", scrambled(data)}}), .prepare = link_to_real},
        // An OUT of several names is one file to all of them: every name gets
        // the result, the pass's or the copy's.
        {.name = "OutputWithSecondName", .tail = "in out", .given = with(in, old),
         .expected = with(in, {{"out", scrambled(data)}, {"other", scrambled(data)}}), .prepare = second_name},
        {.name = "OutputWithSecondNameMarkerFound", .tail = "in out -c \"needle\"", .given = with(text_in, old),
         .expected = with(text_in, {{"out", text}, {"other", text}}), .prepare = second_name},
        // Written into, an OUT longer than the result is cut to its length
        // under every name; a size limit fails the run with OUT as it was.
        {.name = "OutputWithSecondNameLongerThanResult", .tail = "in out", .given = {{"in", "twelve bytes"},
                                                                                   {"out", painted(5000)}},
         .expected = {{"in", "twelve bytes"}, {"out", scrambled("twelve bytes")}, {"other", scrambled("twelve bytes")}},
         .prepare = second_name},
        {.name = "OutputWithSecondNamePastSizeLimit", .tail = "in out", .given = with(in, old),
         .expected = with(in, with(old, {{"other", "old contents\n"}})), .status = 1, .log = too_large,
         .prepare = second_name, .io = {.file_size_limit = past_a_chunk}},
        {.name = "OutputWithSecondNameMarkerAbsent", .tail = "in out -c \"absent\"", .given = with(text_in, old),
         .expected = with(text_in, {{"out", scrambled(text)}, {"other", scrambled(text)}}), .prepare = second_name},
        {.name = "SameFileOverManyChunks", .tail = "in in", .given = in, .expected = {{"in", scrambled(data)}}},
        // A folder that takes no new file: OUT receives the result itself, and
        // only once it is whole, so a run that fails leaves OUT as it was.
        {.name = "WrittenInPlace", .tail = "in locked/out", .given = with(in, locked_old),
         .expected = with(in, {{"locked", DIRECTORY}, {"locked/out", scrambled(data)}}),
         .given_modes = {{"locked", 0555}}, .io = {.as_nobody = true}},
        {.name = "WrittenInPlaceFailsLeavingItAsItWas", .tail = "dir locked/out",
         .given = with(locked_old, {{"dir", DIRECTORY}}), .expected = with(locked_old, {{"dir", DIRECTORY}}),
         .status = 1, .log = "crypt: error: reading: dir : Is a directory\n", .given_modes = {{"locked", 0555}},
         .expected_modes = {}, .io = {.as_nobody = true}},
        // A new OUT is as private as IN; an existing one keeps its own mode.
        {.name = "NewOutputTakesInputMode", .tail = "in out", .given = in, .expected = scrambled_out,
         .given_modes = {{"in", 0640}}, .expected_modes = {{"out", 0640}}},
        {.name = "NewOutputModeLessUmask", .tail = "in out", .given = in, .expected = scrambled_out,
         .given_modes = {{"in", 0666}}, .expected_modes = {{"out", 0644}}},
        {.name = "NewOutputTakesInputModeMarkerAbsent", .tail = "in out -c \"absent\"", .given = in,
         .expected = scrambled_out, .given_modes = {{"in", 0600}}, .expected_modes = {{"out", 0600}}},
        {.name = "ExistingOutputKeepsItsMode", .tail = "in out", .given = with(in, old), .expected = scrambled_out,
         .given_modes = {{"in", 0640}, {"out", 0604}}, .expected_modes = {{"out", 0604}}},
        {.name = "SameFileKeepsItsMode", .tail = "in in", .given = in, .expected = {{"in", scrambled(data)}},
         .given_modes = {{"in", 0640}}, .expected_modes = {{"in", 0640}}},
        {.name = "NewOutputFromPipe", .tail = "/dev/stdin out", .expected = {{"out", scrambled(data)}},
         .expected_modes = {{"out", 0644}}, .io = {.input = data}},
        {.name = "NewOutputFromPipeMarkerAbsent", .tail = "/dev/stdin out -c \"absent\"",
         .expected = {{"out", scrambled(data)}}, .expected_modes = {{"out", 0644}}, .io = {.input = data}},
        // Set-id and sticky bits are part of an existing OUT's mode.
        {.name = "ExistingOutputKeepsSetgid", .tail = "in out", .given = with(in, old), .expected = scrambled_out,
         .given_modes = {{"out", 02755}}, .expected_modes = {{"out", 02755}}},
        {.name = "ExistingOutputKeepsSticky", .tail = "in out", .given = with(in, old), .expected = scrambled_out,
         .given_modes = {{"out", 01644}}, .expected_modes = {{"out", 01644}}},
        // A FIFO read aside for -c: the copy gets the FIFO's bits less the umask.
        {.name = "CopyOfFifoTakesItsMode", .tail = "fifo out -c \"needle\"",
         .expected = {{"fifo", SPECIAL}, {"out", TEXT}}, .prepare = make_fifo_with_text, .given_modes = {},
         .expected_modes = {{"out", 0640}}},
        // Links followed to the end of a chain: the file at its end is made.
        {.name = "DanglingLinkChain", .tail = "in link1", .given = in,
         .expected = with(in, {{"link1", scrambled(data)}, {"link2", scrambled(data)}, {"missing", scrambled(data)}}),
         .prepare = [](const fs::path& dir, AfterRun&) {
             fs::create_symlink("link2", dir / "link1");
             fs::create_symlink("missing", dir / "link2");
         }},
        // A standard stream closed at the start is no file: naming it is
        // naming nothing, and no file the run opens takes its place.
        {.name = "OutputNamesClosedStdout", .tail = "in /dev/stdout", .given = in, .expected = in, .status = 1,
         .log = "crypt: error: opening: /dev/stdout  : No such file or directory\n", .io = {.closed = {1}}},
        {.name = "OutputNamesClosedStdoutMarkerAbsent", .tail = "in /dev/fd/1 -c \"absent\"", .given = in,
         .expected = in, .status = 1, .log = "crypt: error: opening: /dev/fd/1  : No such file or directory\n",
         .io = {.closed = {1}}},
        {.name = "InputNamesClosedStdin", .tail = "/dev/stdin out", .status = 1,
         .log = "crypt: error: opening: /dev/stdin  : No such file or directory\n", .io = {.closed = {0}}},
        // Read once with -c, the marker past the first chunk: what cannot be
        // taken back (standard output) gets the copy alone.
        {.name = "StandardOutputMarkerPastFirstChunk", .tail = "in /dev/stdout -c \"needle\"",
         .given = {{"in", LATE}}, .expected = {{"in", LATE}}, .output = LATE},
        // The limit met only when the last bytes are flushed, with -c and no
        // marker: a failure, OUT as it was.
        {.name = "MarkerAbsentSizeLimitAtLastFlush", .tail = "in out -c \"absent\"",
         .given = {{"in", painted(10000)}, {"out", "old"}}, .expected = {{"in", painted(10000)}, {"out", "old"}},
         .status = 1, .log = too_large, .io = {.file_size_limit = 9 * 1024LL}},  // ulimit -f 9
    };
}
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(Output, Run, testing::ValuesIn(output_cases()), NAME);
