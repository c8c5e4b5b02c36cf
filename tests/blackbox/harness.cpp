/*
 * Runs each table row: StatusLogAndFiles writes the row's files into a scratch directory, applies
 * its preparation, owners and modes, spawns the program, releases what the preparation held, then
 * checks exit status, standard output, log and the whole tree. listing and remove_tree both walk
 * the tree through entries_under, which yields each directory before what it holds, so removal can
 * go in reverse. The other helpers filter rows by platform, compute expected bytes, merge file
 * maps, and probe the platform: Wine's path lookup on Windows, user nobody and shell commands on
 * POSIX.
 */
#include "harness.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::vector<RunCase> here(std::vector<RunCase> cases) {
    // Rows marked Both always stay; the others stay only on their own platform, so a table may
    // hold two rows of one name, one per platform.
    std::erase_if(cases, [](const RunCase& c) { return c.only != Only::Both && c.only != THIS_PLATFORM; });
    return cases;
}

std::string scrambled(std::string s) {
    // Each byte is XORed with the key byte for its offset from the start of the whole string, so
    // scrambling twice gives back s, and a chunked pass must reach the same byte at every offset.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ key_byte(static_cast<std::uint32_t>(i)));
    return s;
}

Files with(Files files, const Files& more) {
    // Entries of more overwrite same-named ones: with({{"in","a"}}, {{"in","b"}}) holds in = "b".
    for (const auto& [name, bytes] : more) files[name] = bytes;
    return files;
}

// Copying the bytes into a u8string makes the path decode them as UTF-8 rather than in the narrow
// code page; make_preferred turns '/' into '\' on Windows.
fs::path named(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())).make_preferred(); }

namespace {

// A path under dir by its names from there, '/' between them.
std::string name_of(const fs::path& path, const fs::path& dir) {
    // Drops dir's own path and the separator after it: dir "/t/x" and path "/t/x/a/b" give "a/b";
    // path must lie under dir.
    const std::u8string utf8 = path.generic_u8string().substr(dir.generic_u8string().size() + 1);
    return {utf8.begin(), utf8.end()};
}

// Every file and directory under dir, each directory before what it holds,
// and whether it is a directory. (mingw's directory iteration goes through a
// buffer of MAX_PATH characters, so Windows walks with the system's calls.)
std::vector<std::pair<fs::path, bool>> entries_under(const fs::path& dir) {
    std::vector<std::pair<fs::path, bool>> entries;
#ifdef _WIN32
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((dir / L"*").wstring().c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        const std::wstring name = found.cFileName;
        // The search also returns "." and "..", and recursing into either would never end.
        if (name == L"." || name == L"..") continue;
        const bool is_dir = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entries.emplace_back(dir / name, is_dir);
        // A subdirectory's entries follow its own entry at once, keeping each directory before
        // what it holds.
        if (is_dir) std::ranges::move(entries_under(dir / name), std::back_inserter(entries));
    } while (FindNextFileW(search, &found));
    FindClose(search);
#else
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        entries.emplace_back(entry.path(), entry.is_directory());
#endif
    return entries;
}

std::string octal(unsigned mode) {
    std::ostringstream os;
    os << std::oct << mode;
    return os.str();
}

}  // namespace

void remove_tree(const fs::path& dir) {
    auto entries = entries_under(dir);
    for (const auto& [path, is_dir] : entries)  // a row may have locked one
        if (is_dir) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    // Reverse order removes what a directory holds before the directory, which fs::remove needs
    // empty.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) fs::remove(it->first);
    fs::remove(dir);
}

// Through the stream's buffer: a string built from stream iterators grows a
// byte at a time, which made reading the rows' files most of the suite's time.
std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    return std::move(bytes).str();
}

Files listing(const fs::path& dir) {
    Files files;
    for (const auto& [path, is_dir] : entries_under(dir)) {
        const std::string name = name_of(path, dir);
        // The log is checked by the runner on its own, through the row's log field.
        if (name == "brenvex.log") continue;
        if (is_dir) {
            files[name] = DIRECTORY;
        } else if (fs::is_fifo(path) || fs::is_character_file(path) || fs::is_block_file(path)) {
            files[name] = SPECIAL;  // reading it would wait for a writer, or never end
        } else {
            files[name] = read_file(path);
        }
    }
    return files;
}

void expect_files(const Files& expected, const fs::path& dir) {
    const Files left = listing(dir);
    for (const auto& [name, bytes] : expected) {
        const auto found = left.find(name);
        if (found == left.end())
            ADD_FAILURE() << name << " is missing";
        else
            EXPECT_TRUE(bytes == found->second)
                << name << " differs: " << found->second.size() << " bytes, " << bytes.size() << " expected";
    }
    // Extras fail too, so a row's expected map must name every file and folder left, folders as
    // DIRECTORY.
    for (const auto& [name, bytes] : left)
        if (!expected.contains(name)) ADD_FAILURE() << name << " was not expected";
}

std::string on_disk(const std::string& log) {
#ifdef _WIN32
    std::string crlf;
    // Each '\n' becomes "\r\n": "a\n" is compared as "a\r\n".
    for (char c : log) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
#else
    return log;
#endif
}

#ifdef _WIN32
void run_under_linux(std::wstring command, const std::function<bool()>& done) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Both handles are closed at once, so the work is polled every 10 ms for about five seconds.
    for (int waited = 0; waited < 5000 && !done(); waited += 10) Sleep(10);
    ASSERT_TRUE(done()) << "the Linux command did not do its work: " << fs::path(command).string();
}

std::wstring linux_path(const fs::path& path) {
    using UnixName = char* (*)(const wchar_t*);
    // Looked up at run time: outside Wine the export is absent, unix_name is null and the result
    // is empty.
    const auto unix_name = reinterpret_cast<UnixName>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    const char* name = unix_name == nullptr ? nullptr : unix_name(path.wstring().c_str());
    return name == nullptr ? std::wstring() : fs::path(name).wstring();
}
#else
bool reachable_by_nobody(const fs::path& dir) {
    const pid_t pid = ::fork();
    // The child sets the group before the user, since after setuid it may no longer change group,
    // and reports by its exit status whether 65534 can search dir; the parent keeps its own ids.
    if (pid == 0) ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && ::access(dir.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have_commands(const char* names) {
    return std::system((std::string("command -v ") + names + " >/dev/null").c_str()) == 0;
}

std::string drain(int fd) {
    std::string got;
    char buffer[4096];
    // Stops when read returns 0, the writer gone, or -1, as a descriptor opened without waiting
    // does when nothing is ready.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
}
#endif

TEST_P(Run, StatusLogAndFiles) {
    const RunCase& c = GetParam();
#ifndef _WIN32
    if (!c.owners.empty() && ::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
#endif
    const fs::path dir = scratch_dir(c.name);
    for (const auto& [name, bytes] : c.given) {
        if (bytes == DIRECTORY)
            fs::create_directory(dir / named(name));
        else
            std::ofstream(dir / named(name), std::ios::binary) << bytes;
    }
    AfterRun after_run;
    if (c.prepare != nullptr) c.prepare(dir, after_run);
#ifndef _WIN32
    // After prepare, so its files and links are included; lchown changes the links themselves, not
    // their targets.
    if (c.io.as_nobody && ::geteuid() == 0) {
        if (!reachable_by_nobody(dir)) GTEST_SKIP() << "another user cannot reach " << dir << " (a private TMPDIR)";
        for (const auto& [path, is_dir] : entries_under(dir)) ASSERT_EQ(0, ::lchown(path.c_str(), 65534, 65534));
        ASSERT_EQ(0, ::lchown(dir.c_str(), 65534, 65534));
    }
    // After the hand-over to nobody, so a row's own owners win.
    for (const auto& [name, owner] : c.owners) ASSERT_EQ(0, ::lchown((dir / name).c_str(), owner, owner)) << name;
    ::umask(022);
#endif
    for (const auto& [name, mode] : c.given_modes) fs::permissions(dir / named(name), static_cast<fs::perms>(mode));

    std::string output;
    SpawnIo io = c.io;
    if (c.output) io.output = &output;
    if (!io.stdout_appends_to.empty()) io.stdout_appends_to = (dir / io.stdout_appends_to).string();
    // A negative limit asks for the default.
    if (io.time_limit_ms < 0) io.time_limit_ms = ROW_TIME_LIMIT_MS;
    const int status = spawn_in(dir.string(), BRENVEX_EXE, c.program_name, c.tail, io);
    // Released before any check, so a held file or FIFO writer is gone before the tree is listed.
    for (const auto& release : after_run) release();

    const std::string log = c.log == nullptr ? "" : read_file(dir / "brenvex.log");
    // Long tails are cut to 200 characters so the trace stays readable.
    const std::string shown_tail = c.tail.size() > 200 ? c.tail.substr(0, 200) + "..." : c.tail;
    SCOPED_TRACE("tail: " + shown_tail + "\nstatus: " + std::to_string(status) + "\nlog:\n" + log);
    EXPECT_EQ(c.status, status) << (status == -1 ? "killed, or ended by a signal" : "");
    if (c.output) {
        EXPECT_TRUE(*c.output == output) << "standard output: " << output.size() << " bytes";
    }
    if (c.log == nullptr)
        EXPECT_TRUE(fs::is_directory(dir / "brenvex.log"));
    else
        EXPECT_EQ(on_disk(c.log), log);
    expect_files(c.expected, dir);
    for (const auto& [name, mode] : c.expected_modes)
        EXPECT_EQ(octal(mode), octal(static_cast<unsigned>(fs::status(dir / name).permissions()))) << name << "'s mode";
    // On failure the scratch directory is kept for inspection.
    if (!HasFailure()) remove_tree(dir);
}
