#include "core/exit_status.h"

namespace brimlox {
namespace {

// Codes from here on are mostly NTSTATUS values (0xC0000005 and the like),
// which read far better in hex than as ten-digit decimals.
constexpr std::uint32_t kFirstHexExitCode = 65536;

std::string lowerHex(std::uint32_t value) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[value % 16]);
        value /= 16;
    } while (value != 0);
    return digits;
}

}  // namespace

std::string exitStatusText(std::uint32_t exitCode) {
    if (exitCode >= kFirstHexExitCode) return "exit status 0x" + lowerHex(exitCode);
    return "exit status " + std::to_string(exitCode);
}

}  // namespace brimlox
