// The copy's steps on Windows: IN's attributes and last write time kept, as
// a copy by Windows keeps them; no copy by the system.
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "copy.hpp"
#include "errors_win32.hpp"
#include "output_win32.hpp"
#include "wide_win32.hpp"

namespace platform {

Kernel copy_in_kernel(std::FILE* /*from*/, std::FILE* /*to*/, bool /*paced*/) { return Kernel::Declined; }

// Every copy writes its bytes.
bool copy_would_share(std::FILE* /*from*/, std::FILE* /*out*/) { return false; }

bool copy_details_of(std::FILE* from, CopyDetails* details) {
    FILE_BASIC_INFO info{};
    if (GetFileInformationByHandleEx(handle_of(_fileno(from)), FileBasicInfo, &info, sizeof info) == FALSE) {
        errno = errno_of(GetLastError());
        return false;
    }
    details->attributes = info.FileAttributes;
    details->last_write_time = info.LastWriteTime.QuadPart;
    return true;
}

// Given to the result at commit; the times left 0 stay as they are.
void give_copy_details(const CopyDetails& details) {
    Output& output = the_output();
    output.details = {};
    output.details.FileAttributes = details.attributes;
    output.details.LastWriteTime.QuadPart = details.last_write_time;
    output.has_details = true;
}

}  // namespace platform
