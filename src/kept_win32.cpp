// What an existing OUT keeps when the result replaces it on Windows, given
// to the result before the move: its access control list and its named
// streams (a download's zone mark, a program's own data).
#include <aclapi.h>
#include <windows.h>

#include <string>

#include "identity_win32.hpp"
#include "output_win32.hpp"

namespace platform {

namespace {

// OUT's access control list, inherited or its own as OUT has it. Where the
// system keeps none there (a FAT volume) or cannot say, the result keeps
// what its folder gives.
bool give_security(const std::wstring& target, HANDLE h) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &security) != ERROR_SUCCESS)
        return true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool own =
        GetSecurityDescriptorControl(security, &control, &revision) != FALSE && (control & SE_DACL_PROTECTED) != 0;
    const DWORD error = SetSecurityInfo(
        h, SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | (own ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION),
        nullptr, nullptr, acl, nullptr);
    LocalFree(security);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

// One named stream (":name:$DATA") of OUT copied to the same stream of the
// result. The result is named by the path its handle has, and the stream
// made there is checked to be the result's before anything is written.
bool give_stream(const std::wstring& target, HANDLE h, const wchar_t* stream) {
    std::wstring result;
    if (!final_path(h, &result)) return false;
    const HANDLE from =
        CreateFileW((target + stream).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (from == INVALID_HANDLE_VALUE) return false;
    const HANDLE to = CreateFileW((result + stream).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    FileId result_id{};
    FileId made{};
    bool ok = to != INVALID_HANDLE_VALUE && file_id(h, &result_id) && file_id(to, &made) && same_file(result_id, made);
    if (to != INVALID_HANDLE_VALUE && !ok && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_FILE_NOT_FOUND);
    static char buffer[64 * 1024];
    for (DWORD got = 1; ok && got > 0;) {
        DWORD put = 0;
        ok = ReadFile(from, buffer, sizeof buffer, &got, nullptr) != FALSE &&
             WriteFile(to, buffer, got, &put, nullptr) != FALSE && put == got;
    }
    const DWORD error = GetLastError();
    CloseHandle(from);
    if (to != INVALID_HANDLE_VALUE) CloseHandle(to);
    SetLastError(error);
    return ok;
}

// Every named stream of OUT. A file system that keeps none, or cannot list
// them, has none to give.
bool give_streams(const std::wstring& target, HANDLE h) {
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE search = FindFirstStreamW(target.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) return true;
    bool ok = true;
    do {
        if (std::wstring(stream.cStreamName) != L"::$DATA") ok = give_stream(target, h, stream.cStreamName);
    } while (ok && FindNextStreamW(search, &stream) != FALSE);
    const DWORD error = GetLastError();
    FindClose(search);
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok;
}

}  // namespace

bool give_what_out_keeps(const std::wstring& target, HANDLE h) {
    return give_security(target, h) && give_streams(target, h);
}

}  // namespace platform
