// The resources of the Windows builds, read back from the built files through
// the Windows API, as Windows reads them: the program's manifest, which decides
// how Windows starts it, and the version resource of the program and of the
// DLL, which file properties and installers show.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The build's paths, UTF-8 with forward slashes; the API takes backslashes.
std::wstring WindowsPath(const char* path) {
    std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), static_cast<int>(wide.size()));
    wide.pop_back();  // the terminating NUL
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    return wide;
}

std::wstring Widen(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// The file's name without its directory, as OriginalFilename gives it.
std::wstring FileName(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

// "2.01" as Windows' four numbers, 2, 1, 0 and 0: worked out here rather than
// taken from the build, which computes them for the resource itself.
std::vector<WORD> VersionNumbers(const std::string& version) {
    std::vector<WORD> numbers;
    for (std::size_t start = 0; start <= version.size();) {
        const std::size_t dot = std::min(version.find('.', start), version.size());
        numbers.push_back(static_cast<WORD>(std::stoul(version.substr(start, dot - start))));
        start = dot + 1;
    }
    numbers.resize(4, 0);
    return numbers;
}

struct ModuleDeleter {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleDeleter>;

// The program's manifest: resource 1 of type RT_MANIFEST, read from the file
// as data, without running any of its code.
std::string ProgramManifest() {
    const Module module(LoadLibraryExW(WindowsPath(BRENVEX_EXE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!module) return {};
    HRSRC found = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    HGLOBAL loaded = found != nullptr ? LoadResource(module.get(), found) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) return {};
    return {static_cast<const char*>(bytes), SizeofResource(module.get(), found)};
}

// Without asInvoker Windows takes the 32-bit program for a legacy one and
// redirects its writes to protected folders elsewhere; without the Windows 10
// GUID it runs it with the behaviour kept for older programs; longPathAware
// lets paths past MAX_PATH through where the system allows them.
TEST(ProgramManifest, RunsAsInvokerOnWindows10WithLongPaths) {
    const std::string manifest = ProgramManifest();
    ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST resource 1 in " << BRENVEX_EXE;
    EXPECT_NE(std::string::npos, manifest.find(R"(level="asInvoker" uiAccess="false")")) << manifest;
    EXPECT_NE(std::string::npos, manifest.find(R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"))
        << manifest;
    EXPECT_NE(std::string::npos,
              manifest.find(R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"
                            "true</longPathAware>"))
        << manifest;
}

// A manifest that the loader's parser rejects stops the program from starting
// at all ("side-by-side configuration is incorrect"): the activation context
// Windows makes from it must exist, with the run level read from the XML.
TEST(ProgramManifest, IsAcceptedByTheLoader) {
    const std::wstring exe = WindowsPath(BRENVEX_EXE);
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = exe.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE context = CreateActCtxW(&request);
    ASSERT_NE(INVALID_HANDLE_VALUE, context) << "CreateActCtxW: error " << GetLastError();
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level{};
    const BOOL queried = QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext, &run_level,
                                      sizeof run_level, nullptr);
    ReleaseActCtx(context);
    ASSERT_TRUE(queried) << "QueryActCtxW: error " << GetLastError();
    EXPECT_EQ(ACTCTX_RUN_LEVEL_AS_INVOKER, run_level.RunLevel);
    EXPECT_EQ(0u, run_level.UiAccess);
}

// A file's version resource, as file properties read it.
class VersionInfo {
public:
    explicit VersionInfo(const std::wstring& path) {
        DWORD ignored = 0;
        block_.resize(GetFileVersionInfoSizeW(path.c_str(), &ignored));
        if (block_.empty() || !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block_.size()), block_.data()))
            block_.clear();
    }
    bool found() const { return !block_.empty(); }
    const VS_FIXEDFILEINFO* fixed() const { return static_cast<const VS_FIXEDFILEINFO*>(value(L"\\")); }
    // The first language and code page that VarFileInfo lists, which is where
    // Windows looks for the strings.
    std::pair<WORD, WORD> translation() const {
        const auto* pair = static_cast<const WORD*>(value(L"\\VarFileInfo\\Translation"));
        return pair != nullptr ? std::pair<WORD, WORD>(pair[0], pair[1]) : std::pair<WORD, WORD>(0, 0);
    }
    std::wstring string(const wchar_t* name) const {
        wchar_t key[64];
        const auto [language, code_page] = translation();
        swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\%ls", language, code_page, name);
        const auto* text = static_cast<const wchar_t*>(value(key));
        return text != nullptr ? text : L"";
    }

private:
    const void* value(const wchar_t* key) const {
        void* found = nullptr;
        UINT size = 0;
        return VerQueryValueW(block_.data(), key, &found, &size) && size > 0 ? found : nullptr;
    }
    std::vector<char> block_;
};

struct FileCase {
    const char* name;
    const char* path;
    DWORD type;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const FileCase FILE_CASES[] = {
    {"Program", BRENVEX_EXE, VFT_APP},
    {"Library", BRENVEX_DLL, VFT_DLL},
};

class VersionResource : public testing::TestWithParam<FileCase> {};

TEST_P(VersionResource, FixedNumbersAreTheProjectVersion) {
    const VersionInfo info(WindowsPath(GetParam().path));
    ASSERT_TRUE(info.found()) << "no version resource in " << GetParam().path;
    const VS_FIXEDFILEINFO* fixed = info.fixed();
    ASSERT_NE(nullptr, fixed);
    EXPECT_EQ(VS_FFI_SIGNATURE, fixed->dwSignature);
    const std::vector<WORD> file{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                 HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
    const std::vector<WORD> product{HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                                    HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
    EXPECT_EQ(VersionNumbers(BRENVEX_VERSION), file);
    EXPECT_EQ(VersionNumbers(BRENVEX_VERSION), product);
    EXPECT_EQ(GetParam().type, fixed->dwFileType);
}

TEST_P(VersionResource, StringsNameTheProjectAndTheFile) {
    const std::wstring path = WindowsPath(GetParam().path);
    const VersionInfo info(path);
    ASSERT_TRUE(info.found()) << "no version resource in " << GetParam().path;
    EXPECT_EQ((std::pair<WORD, WORD>(0x409, 1200)), info.translation()) << "U.S. English, UTF-16";
    EXPECT_EQ(Widen(BRENVEX_VERSION), info.string(L"FileVersion"));
    EXPECT_EQ(Widen(BRENVEX_VERSION), info.string(L"ProductVersion"));
    EXPECT_EQ(L"brenvex", info.string(L"ProductName"));
    // Each file carries its own resource: the DLL's does not claim to be the program.
    EXPECT_EQ(FileName(path), info.string(L"OriginalFilename"));
    for (const wchar_t* name : {L"FileDescription", L"InternalName", L"CompanyName", L"LegalCopyright"})
        EXPECT_NE(L"", info.string(name)) << "empty or missing: " << name;
}

INSTANTIATE_TEST_SUITE_P(Table, VersionResource, testing::ValuesIn(FILE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
