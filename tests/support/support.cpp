/*
 * Builds the byte pattern the test files hold and makes a new scratch folder for each call. Folder
 * names join the caller's name, the process id and a counter, so two processes or two calls in one
 * process get different folders.
 */
#include "support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

std::string painted(std::size_t n, std::uint64_t from) {
    std::string s(n, '\0');
    // Each byte stays below 251. For example, from = 500 and i = 3 give 503 % 251 = 1.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
    return s;
}

std::vector<std::uint8_t> painted_bytes(std::size_t n) {
    const std::string s = painted(n);
    return {s.begin(), s.end()};
}

fs::path scratch_dir(const std::string& name) {
#ifdef _WIN32
    const fs::path base = L"\\\\?\\" + fs::absolute(fs::temp_directory_path()).make_preferred().wstring();
    const auto pid = GetCurrentProcessId();
#else
    const fs::path base = fs::temp_directory_path();
    const auto pid = ::getpid();
#endif
    static unsigned made = 0;
    for (;;) {
        fs::path dir = base / ("brenvex_" + name + "_" + std::to_string(pid) + "_" + std::to_string(made++));
        // create_directory returns false when the name already exists, so the loop moves on to the
        // next counter value until a name is new.
        if (fs::create_directory(dir)) return dir;
    }
}
