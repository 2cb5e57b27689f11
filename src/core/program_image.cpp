#include "core/program_image.h"

#include <array>
#include <cstdio>

namespace brimlox {
namespace {

constexpr std::size_t kPeOffsetAt = 0x3C;
constexpr std::size_t kMachineAt = 4;
constexpr std::size_t kCharacteristicsAt = 22;
constexpr std::uint16_t kExecutableImage = 0x0002;
constexpr std::uint16_t kLibrary = 0x2000;

std::uint16_t little16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t little32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(little16(bytes, at)) |
           (static_cast<std::uint32_t>(little16(bytes, at + 2)) << 16);
}

}  // namespace

std::optional<std::uint32_t> peHeaderOffset(std::string_view dosHeader) {
    if (dosHeader.size() < kDosHeaderSize || !dosHeader.starts_with("MZ")) return std::nullopt;
    return little32(dosHeader, kPeOffsetAt);
}

std::optional<PeHeader> readPeHeader(std::string_view bytes) {
    if (bytes.size() < kPeHeaderSize || !bytes.starts_with(std::string_view("PE\0\0", 4))) return std::nullopt;
    const std::uint16_t characteristics = little16(bytes, kCharacteristicsAt);
    return PeHeader{little16(bytes, kMachineAt),
                    (characteristics & kExecutableImage) != 0 && (characteristics & kLibrary) == 0};
}

std::string machineName(std::uint16_t machine) {
    constexpr std::array<std::pair<std::uint16_t, std::string_view>, 5> kNames{{
        {kMachineX64, "x64"},
        {kMachineArm64, "arm64"},
        {0x014C, "x86"},
        {0x01C4, "32-bit ARM"},
        {0x0200, "Itanium"},
    }};
    for (const auto& [number, name] : kNames) {
        if (number == machine) return std::string(name);
    }
    char text[24];
    std::snprintf(text, sizeof text, "machine 0x%04x", machine);
    return text;
}

}  // namespace brimlox
