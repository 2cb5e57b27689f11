/*
 * Brings text from the system into UTF-8: console output from the OEM code page, and the
 * environment from its UTF-16 block. Both go through UTF-16 and fromWide, and neither reports an
 * error: undecodable bytes come back unchanged, and an unavailable environment comes back empty.
 */
#include "core/system_text_win.h"

#include <windows.h>

#include <algorithm>
#include <climits>

#include "base/system_error_win.h"
#include "base/text.h"
#include "base/unique_handle_win.h"

namespace brimlox {
namespace {

class WindowsOemDecoder final : public OemTextDecoder {
public:
    std::string toUtf8(std::string_view oemBytes) const override {
        if (oemBytes.empty()) return std::string();
        const UINT codePage = ::GetOEMCP();
        const int size = static_cast<int>(std::min<std::size_t>(oemBytes.size(), INT_MAX));
        // With no output buffer the call only measures; the second one fills a string of exactly
        // that length.
        const int length = ::MultiByteToWideChar(codePage, 0, oemBytes.data(), size, nullptr, 0);
        if (length <= 0) return std::string(oemBytes);
        std::wstring wide(static_cast<std::size_t>(length), L'\0');
        ::MultiByteToWideChar(codePage, 0, oemBytes.data(), size, wide.data(), length);
        return fromWide(wide);
    }
};

}  // namespace

const OemTextDecoder& windowsOemDecoder() {
    static const WindowsOemDecoder decoder;
    return decoder;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> environment;
    const UniqueEnvironmentStrings block(::GetEnvironmentStringsW());
    if (!block) return environment;
    for (const wchar_t* entry = block.get(); *entry != L'\0';) {
        const std::wstring_view text(entry);
        environment.push_back(fromWide(text));
        // Steps over the entry and its NUL: "A=1" advances by 4. An empty entry ends the block.
        entry += text.size() + 1;
    }
    return environment;
}

}  // namespace brimlox
