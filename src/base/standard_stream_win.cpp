#include "base/standard_stream_win.h"

#include <algorithm>
#include <string>

#include "base/system_error_win.h"
#include "base/write_all_win.h"

namespace brimlox {

namespace {

// WriteConsoleW refuses very large buffers; longer texts go in slices.
constexpr std::size_t kConsoleSlice = 16384;

void writeToConsole(HANDLE console, std::string_view utf8) {
    const std::wstring wide = toWide(utf8);
    std::size_t offset = 0;
    while (offset < wide.size()) {
        const DWORD slice = static_cast<DWORD>(std::min(wide.size() - offset, kConsoleSlice));
        DWORD written = 0;
        if (!::WriteConsoleW(console, wide.data() + offset, slice, &written, nullptr) || written == 0) return;
        offset += written;
    }
}

}  // namespace

void StandardStream::write(std::string_view utf8) {
    // Looked up on each write: the handle is the process's, not ours to keep.
    HANDLE stream = ::GetStdHandle(standardHandleId_);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(stream, &mode))
        writeToConsole(stream, utf8);
    else
        (void)writeAll(stream, utf8);  // a stream that fails takes no more of this text
}

}  // namespace brimlox
