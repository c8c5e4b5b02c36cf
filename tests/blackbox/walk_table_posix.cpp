// How OUT's path is followed to the file it names (Linux): a name at a time,
// through links, with the rule for links in shared folders.
#include <map>

#include "harness.hpp"

namespace {

// A link `shared/out` to ../victim in the folder `shared`, which anyone may
// write and which is sticky (as /tmp is). The rows give the link and the
// folder their owners.
void plant_link(const fs::path& dir, AfterRun& /*after_run*/) { fs::create_symlink("../victim", dir / "shared/out"); }

// The tables keep one row per case; formatting would spread a row over many lines.
// clang-format off
std::vector<RunCase> walk_cases() {
    const std::string data = painted(5000);
    const Files in{{"in", data}};
    const Files shared = with(in, {{"victim", "root's own file\n"}, {"shared", DIRECTORY}});
    const Files followed = with(in, {{"victim", scrambled(data)}, {"shared", DIRECTORY}, {"shared/out", scrambled(data)}});
    const std::map<std::string, unsigned> sticky{{"shared", 01777}};
    return {
        {.name = "DotDot", .tail = "in sub/../out", .given = with(in, {{"sub", DIRECTORY}}),
         .expected = with(in, {{"sub", DIRECTORY}, {"out", scrambled(data)}})},
        // ".." after a link leaves the folder the link leads to, as the system's own walk does.
        {.name = "DotDotAfterLink", .tail = "in link/../out", .given = with(in, {{"a", DIRECTORY}, {"a/b", DIRECTORY}}),
         .expected = with(in, {{"a", DIRECTORY}, {"a/b", DIRECTORY}, {"a/out", scrambled(data)}, {"link", DIRECTORY}}),
         .prepare = [](const fs::path& dir, AfterRun&) { fs::create_symlink("a/b", dir / "link"); }},
        // A path that ends in a folder names no file to make or replace.
        {.name = "TrailingSlash", .tail = "in out/", .given = in, .expected = in, .status = 1,
         .log = "crypt: error: opening: out/  : Unknown error 21\n"},
        {.name = "TrailingSlashOnAFile", .tail = "in out/", .given = with(in, {{"out", "old"}}),
         .expected = with(in, {{"out", "old"}}), .status = 1, .log = "crypt: error: opening: out/  : Unknown error 21\n"},
        // Two links that name each other: refused as the system refuses them,
        // at once, not followed for ever. Removed after the run, as a listing
        // would follow them too.
        {.name = "LinkLoop", .tail = "in a", .given = in, .expected = in, .status = 1,
         .log = "crypt: error: opening: a  : Unknown error 40\n",
         .prepare = [](const fs::path& dir, AfterRun& after_run) {
             fs::create_symlink("a", dir / "b");
             fs::create_symlink("b", dir / "a");
             after_run.emplace_back([dir] {
                 fs::remove(dir / "a");
                 fs::remove(dir / "b");
             });
         }},
        // The links of /proc lead to what a descriptor holds, which no path
        // names: used as named, by the system.
        {.name = "ProcSelfDescriptor", .tail = "in /proc/self/fd/1", .given = in, .expected = in,
         .output = scrambled(data)},
        // (The link is removed after the run: a listing would read our own standard output.)
        {.name = "LinkToStandardOutput", .tail = "in out", .given = in, .expected = in,
         .prepare = [](const fs::path& dir, AfterRun& after_run) {
             fs::create_symlink("/dev/stdout", dir / "out");
             after_run.emplace_back([dir] { fs::remove(dir / "out"); });
         },
         .output = scrambled(data)},
        // Standard output appending to a file (`>> keep`): a run that fails
        // leaves the file's bytes as they were; one that succeeds gives it the
        // result whole, as any file written in place.
        {.name = "StandardOutputAppendingFailureKeepsIt", .tail = "dir /dev/stdout",
         .given = {{"dir", DIRECTORY}, {"keep", "kept bytes\n"}}, .expected = {{"dir", DIRECTORY}, {"keep", "kept bytes\n"}},
         .status = 1, .log = "crypt: error: reading: dir : Is a directory\n",
         .io = {.stdout_appends_to = "keep"}},
        {.name = "StandardOutputAppendingGetsResult", .tail = "in /dev/stdout", .given = with(in, {{"keep", "kept bytes\n"}}),
         .expected = with(in, {{"keep", scrambled(data)}}), .io = {.stdout_appends_to = "keep"}},
        // In a sticky folder anyone may write, a link of neither the runner
        // (root) nor the folder's owner is refused, whatever
        // fs.protected_symlinks says; one of the folder's owner or of the
        // runner is followed as any other.
        {.name = "SharedFolderLinkOfAnotherUser", .tail = "in shared/out", .given = shared,
         .expected = with(shared, {{"shared/out", "root's own file\n"}}), .status = 1,
         .log = "crypt: error: opening: shared/out  : Permission denied\n", .prepare = plant_link, .given_modes = sticky,
         .owners = {{"shared/out", 65534}}},
        {.name = "SharedFolderLinkOfFolderOwner", .tail = "in shared/out", .given = shared, .expected = followed,
         .prepare = plant_link, .given_modes = sticky, .owners = {{"shared", 65534}, {"shared/out", 65534}}},
        {.name = "SharedFolderLinkOfRunner", .tail = "in shared/out", .given = shared, .expected = followed,
         .prepare = plant_link, .given_modes = sticky, .owners = {{"shared", 65534}}},
        // Not sticky: any link is followed.
        {.name = "OpenFolderLinkOfAnotherUser", .tail = "in shared/out", .given = shared, .expected = followed,
         .prepare = plant_link, .given_modes = {{"shared", 0777}}, .owners = {{"shared/out", 65534}}},
    };
}
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(Walk, Run, testing::ValuesIn(walk_cases()), NAME);
