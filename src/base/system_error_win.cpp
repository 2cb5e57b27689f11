/*
 * Turns Windows error codes into Error values with readable text, and converts strings between
 * UTF-8 and the wide form that Windows calls take. The error functions build on one another:
 * lastSystemError hands the thread's code to systemError, which gets its text from systemMessage.
 */
#include "base/system_error_win.h"

#include "base/text.h"
#include "base/unique_handle_win.h"

namespace brimlox {

namespace {

std::wstring formatMessage(DWORD code, DWORD languageId) {
    UniqueLocalMemory<wchar_t*> buffer;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a pointer to its own buffer through
    // this argument, hence the cast; the owner frees that buffer on return.
    const DWORD length =
        ::FormatMessageW(flags, nullptr, code, languageId, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
    if (length == 0 || !buffer) return {};
    return std::wstring(buffer.get(), length);
}

}  // namespace

std::string systemMessage(DWORD code) {
    std::wstring text = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    // Language 0 leaves the choice of language to the system.
    if (text.empty()) text = formatMessage(code, 0);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    if (text.empty()) return "winapi error #" + std::to_string(code);
    return fromWide(text);
}

Error systemError(DWORD code) { return Error::failure(systemMessage(code), code); }

Error lastSystemError() { return systemError(::GetLastError()); }

std::wstring toWide(std::string_view utf8) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    // Malformed bytes come out as U+FFFD, so this conversion has no failure to report.
    const std::u16string wide = utf8ToUtf16(utf8);
    return std::wstring(wide.begin(), wide.end());
}

std::string fromWide(std::wstring_view wide) {
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace brimlox
