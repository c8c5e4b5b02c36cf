// What OUT becomes on Windows: the file its name leads to, and one that
// another program holds open.
#include "harness.hpp"

#include <windows.h>

#include <fstream>

namespace {

// A symbolic link `link` -> `target` in dir. Under Wine a link is the Linux
// file system's own, which Windows calls can neither make nor remove: made
// and, after the run, removed by Linux programs.
void make_link(const fs::path& dir, const std::string& target, const std::string& link, AfterRun& after_run) {
    const std::wstring linux_link = linux_path(dir / link);
    ASSERT_FALSE(linux_link.empty()) << "not under Wine";
    const fs::path made = dir / link;
    run_under_linux(L"/bin/ln -s " + fs::path(target).generic_wstring() + L" " + linux_link,
                    [made] { return fs::exists(made); });
    // Removed only where it is still a link: a file in its place stays, and
    // the listing shows it.
    after_run.emplace_back([linux_link, made] {
        run_under_linux(L"/bin/sh -c \"test -L '" + linux_link + L"' && rm '" + linux_link + L"'\"",
                        [made] { return !fs::exists(made); });
    });
}

// A second name for `name` in dir, NAME2 (a hard link).
void second_name(const fs::path& dir, const std::string& name) {
    ASSERT_TRUE(CreateHardLinkW((dir / (name + "2")).wstring().c_str(), (dir / name).wstring().c_str(), nullptr));
}

// The tables keep one row per case; formatting would spread a row over many lines.
// An OUT that another program holds open is written in place, as always: a
// file that is open cannot be renamed over. It receives the result once that
// is whole, grown or cut to its length.
// clang-format off
std::vector<RunCase> windows_output_cases() {
    const std::string data = painted(3 * CHUNK_SIZE + 17);
    const Files in_and_old{{"in", data}, {"out", "old"}};
    auto hold_out = [](const fs::path& dir, AfterRun& after_run) {
        const HANDLE h = CreateFileA((dir / "out").string().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        after_run.emplace_back([h] { CloseHandle(h); });
    };
    auto hold_out_sharing_delete = [](const fs::path& dir, AfterRun& after_run) {
        const HANDLE h = CreateFileA((dir / "out").string().c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        after_run.emplace_back([h] { CloseHandle(h); });
    };
    auto link_into_folder = [](const fs::path& dir, AfterRun& after_run) {
        fs::create_directory(dir / "sub");
        std::ofstream(dir / "sub" / "t.bin", std::ios::binary) << "old";
        make_link(dir, "sub/t.bin", "out", after_run);
    };
    auto link_to_in = [](const fs::path& dir, AfterRun& after_run) { make_link(dir, "in", "out", after_run); };
    auto out_named_twice = [](const fs::path& dir, AfterRun&) { second_name(dir, "out"); };
    auto in_named_twice = [](const fs::path& dir, AfterRun&) { second_name(dir, "in"); };
    return {
        // OUT is the file its name leads to: a link stays a link, its target
        // receives the result, and a link to IN is IN.
        {.name = "OutputLinkIntoAnotherFolder", .tail = "in out", .given = {{"in", data}},
         .expected = {{"in", data}, {"sub", DIRECTORY}, {"sub/t.bin", scrambled(data)}}, .prepare = link_into_folder},
        // As on a volume where the system cannot say a file's own path: the
        // program's seam, set for the run.
        {.name = "OutputLinkWhereNoPathIsSaidWrittenInto", .tail = "in out", .given = {{"in", data}},
         .expected = {{"in", data}, {"sub", DIRECTORY}, {"sub/t.bin", scrambled(data)}},
         .prepare = link_into_folder, .io = {.environment = {"BRENVEX_TEST_NO_FINAL_PATH=1"}}},
        {.name = "OutputLinkToInput", .tail = "in out", .given = {{"in", data}},
         .expected = {{"in", scrambled(data)}}, .prepare = link_to_in},
        {.name = "OutputHeldOpenWrittenInPlace", .tail = "in out", .given = in_and_old,
         .expected = {{"in", data}, {"out", scrambled(data)}}, .prepare = hold_out},
        {.name = "LongerOutputHeldOpenCutToTheResult", .tail = "in out",
         .given = with(in_and_old, {{"out", painted(5 * CHUNK_SIZE)}}), .expected = {{"in", data}, {"out", scrambled(data)}},
         .prepare = hold_out},
        {.name = "CopyToOutputHeldOpenWrittenInPlace", .tail = "in out -c \"needle\"",
         .given = with(in_and_old, {{"in", TEXT}}), .expected = {{"in", TEXT}, {"out", TEXT}}, .prepare = hold_out},
        {.name = "OutputHeldOpenSharingDeleteWrittenInPlace", .tail = "in out", .given = in_and_old,
         .expected = {{"in", data}, {"out", scrambled(data)}}, .prepare = hold_out_sharing_delete},
        // A file of several names is one file to all of them: written into,
        // every name gets the result.
        {.name = "OutputOfTwoNamesWrittenInto", .tail = "in out", .given = in_and_old,
         .expected = {{"in", data}, {"out", scrambled(data)}, {"out2", scrambled(data)}}, .prepare = out_named_twice},
        {.name = "InputAsOutputOfTwoNamesWrittenInto", .tail = "in in", .given = {{"in", data}},
         .expected = {{"in", scrambled(data)}, {"in2", scrambled(data)}}, .prepare = in_named_twice},
        {.name = "CopyToOutputOfTwoNamesWrittenInto", .tail = "in out -c \"needle\"",
         .given = with(in_and_old, {{"in", TEXT}}), .expected = {{"in", TEXT}, {"out", TEXT}, {"out2", TEXT}},
         .prepare = out_named_twice},
    };
}
// clang-format on

}  // namespace

INSTANTIATE_TEST_SUITE_P(WindowsOutput, Run, testing::ValuesIn(windows_output_cases()), NAME);
