// What an existing OUT keeps when the result replaces it on Windows: its
// encryption, compression and owner decide whether it can be replaced at
// all; its owner, access control list and named streams (a download's zone
// mark, a program's own data) are given to the result before the move.
#include <aclapi.h>
#include <windows.h>

#include <string>

#include "win32.hpp"

namespace platform {

namespace {

// Errors that say the file system keeps no such thing: nothing to keep.
bool kept_by_none(DWORD error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Whether the run may make `owner` a file's owner: its user, or a group of
// its that may own files (the system's own rule, without privileges).
bool may_give_owner(PSID owner) {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE) return false;
    bool may = false;
    for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenGroups}) {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        void* info = LocalAlloc(LPTR, size);
        if (info != nullptr && GetTokenInformation(token, kind, info, size, &size) != FALSE) {
            if (kind == TokenUser) {
                may = may || EqualSid(owner, static_cast<TOKEN_USER*>(info)->User.Sid) != FALSE;
            } else {
                const auto* groups = static_cast<TOKEN_GROUPS*>(info);
                for (DWORD i = 0; i < groups->GroupCount; ++i)
                    may = may || ((groups->Groups[i].Attributes & SE_GROUP_OWNER) != 0 &&
                                  EqualSid(owner, groups->Groups[i].Sid) != FALSE);
            }
        }
        if (info != nullptr) LocalFree(info);
    }
    CloseHandle(token);
    return may;
}

// OUT's owner and access control list, as read by its name; `read` is the
// error, ERROR_SUCCESS where they were.
struct Security {
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD read;
    explicit Security(const std::wstring& target)
        : read(GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &acl,
                                     nullptr, &descriptor)) {}
    ~Security() {
        if (descriptor != nullptr) LocalFree(descriptor);
    }
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;
};

}  // namespace

bool keeps_all(const OutCarries& out) {
    // A new file is neither encrypted nor compressed.
    if (out.attributes != INVALID_FILE_ATTRIBUTES &&
        (out.attributes & (FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED)) != 0)
        return false;
    // Its owner one the run may give, and its access control list one the
    // run can read; its named streams listed.
    const bool security = out.security == ERROR_SUCCESS ? out.owner_given : kept_by_none(out.security);
    const bool streams = out.streams == ERROR_SUCCESS || out.streams == ERROR_HANDLE_EOF || kept_by_none(out.streams);
    return security && streams;
}

bool replaceable_keeping_all(const std::wstring& target, DWORD attributes) {
    const Security security(target);
    OutCarries out{.attributes = attributes, .security = security.read};
    out.owner_given = security.read == ERROR_SUCCESS && (security.owner == nullptr || may_give_owner(security.owner));
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE search = FindFirstStreamW(target.c_str(), FindStreamInfoStandard, &stream, 0);
    out.streams = search != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    return keeps_all(out);
}

bool give_security(const std::wstring& target, HANDLE h) {
    const Security security(target);
    if (security.read != ERROR_SUCCESS) {
        SetLastError(security.read);
        return kept_by_none(security.read);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool own = GetSecurityDescriptorControl(security.descriptor, &control, &revision) != FALSE &&
                     (control & SE_DACL_PROTECTED) != 0;
    const DWORD error =
        SetSecurityInfo(h, SE_FILE_OBJECT,
                        (security.owner != nullptr ? OWNER_SECURITY_INFORMATION : 0) | DACL_SECURITY_INFORMATION |
                            (own ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION),
                        security.owner, nullptr, security.acl, nullptr);
    SetLastError(error);
    return error == ERROR_SUCCESS || kept_by_none(error);
}

namespace {

// One named stream (":name:$DATA") of OUT copied to the same stream of the
// result, and flushed. The result is named by the path its handle has, and
// the stream made there is checked to be the result's before anything is
// written.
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
    if (to != INVALID_HANDLE_VALUE && !ok) SetLastError(ERROR_FILE_NOT_FOUND);
    static char buffer[64 * 1024];
    for (DWORD got = 1; ok && got > 0;) {
        DWORD put = 0;
        ok = ReadFile(from, buffer, sizeof buffer, &got, nullptr) != FALSE &&
             WriteFile(to, buffer, got, &put, nullptr) != FALSE && put == got;
    }
    ok = ok && FlushFileBuffers(to) != FALSE;
    const DWORD error = GetLastError();
    CloseHandle(from);
    if (to != INVALID_HANDLE_VALUE) CloseHandle(to);
    SetLastError(error);
    return ok;
}

}  // namespace

bool give_streams(const std::wstring& target, HANDLE h) {
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE search = FindFirstStreamW(target.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_HANDLE_EOF || kept_by_none(GetLastError());
    bool ok = true;
    do {
        if (std::wstring(stream.cStreamName) != L"::$DATA") ok = give_stream(target, h, stream.cStreamName);
    } while (ok && FindNextStreamW(search, &stream) != FALSE);
    const DWORD error = ok && GetLastError() == ERROR_HANDLE_EOF ? ERROR_SUCCESS : GetLastError();
    FindClose(search);
    SetLastError(error);
    return ok && error == ERROR_SUCCESS;
}

}  // namespace platform
