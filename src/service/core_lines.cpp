#include "service/core_lines.h"

#include "base/text.h"

namespace brimlox {
namespace {

// Setting this bit turns an upper-case ASCII letter into its lower case.
constexpr unsigned char kLetterCaseBit = 0x20;

}  // namespace

bool isTunLine(std::string_view text) noexcept {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    // Every form has a 'u' or 'U' in the middle; look at the neighbours of each.
    for (const char* at = begin + 1; at + 1 < end; ++at) {
        at = findMatchingByte(at, end - 1, kLetterCaseBit, 'u');
        if (at == end - 1) break;
        const char before = at[-1];
        const char after = at[1];
        if (*at == 'u' && after == 'n' && (before == 'T' || before == 't')) return true;
        if (*at == 'U' && after == 'N' && before == 'T') return true;
    }
    return false;
}

std::string_view coreLinePrefix(LogSource stream, std::string_view text) noexcept {
    if (stream == LogSource::CoreError) return kCoreErrorPrefix;
    return isTunLine(text) ? kTunLinePrefix : kCoreOutputPrefix;
}

CoreLineKind coreLineKind(LogSource stream, std::string_view message) noexcept {
    if (stream == LogSource::CoreError) return CoreLineKind::Error;
    return message.starts_with(kTunLinePrefix) ? CoreLineKind::Tun : CoreLineKind::Output;
}

}  // namespace brimlox
