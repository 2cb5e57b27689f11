/*
 * Finds the user a process runs as, by way of its token, and gives security identifiers their
 * string form. Both functions report a failed system call as an Error with the system's code.
 */
#include "base/token_user_win.h"

#include <sddl.h>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"

namespace brimlox {

Result<SidBytes> processTokenUser(HANDLE process) {
    UniqueHandle token;
    if (!::OpenProcessToken(process, TOKEN_QUERY, token.put())) return lastSystemError();
    // The record's size is the system's to say: the SID follows the header.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The call above has no buffer and is expected to fail; it is made for the size, so only a
    // size still at zero is an error.
    if (size == 0) return lastSystemError();
    std::vector<unsigned char> record(size);
    if (!::GetTokenInformation(token.get(), TokenUser, record.data(), size, &size)) return lastSystemError();
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(record.data())->User.Sid;
    const auto* first = static_cast<const unsigned char*>(sid);
    // The SID pointer leads into record, which is gone after the return, so its bytes are copied
    // out.
    return SidBytes(first, first + ::GetLengthSid(sid));
}

Result<std::string> sidText(const void* sid) {
    UniqueLocalMemory<wchar_t*> text;
    if (!::ConvertSidToStringSidW(const_cast<void*>(sid), text.put())) return lastSystemError();
    return fromWide(text.get());
}

}  // namespace brimlox
