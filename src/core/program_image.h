#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlox {

// What the Windows loader reads first of a program: the MS-DOS header, which
// starts with "MZ" and says at byte 0x3C where the PE image's header is; that
// header starts with "PE\0\0", then names the machine the image is for and
// whether it is a program or a library. A file without them (a script, a
// text file named .exe) would only fail once cmd.exe has been launched on it,
// after a start that looked successful.

// How many bytes of the file's start the MS-DOS header takes.
inline constexpr std::size_t kDosHeaderSize = 0x40;
// How many bytes of the PE header are read: its signature and the file header.
inline constexpr std::size_t kPeHeaderSize = 24;

inline constexpr std::uint16_t kMachineX64 = 0x8664;
inline constexpr std::uint16_t kMachineArm64 = 0xAA64;

// Where the PE header lies, from the file's first kDosHeaderSize bytes;
// nothing when they are no MS-DOS header (too short, or not "MZ").
std::optional<std::uint32_t> peHeaderOffset(std::string_view dosHeader);

// What the PE header (kPeHeaderSize bytes from its offset) says.
struct PeHeader {
    std::uint16_t machine = 0;
    bool isProgram = false;  // an executable image that is not a library
};

// Nothing when the bytes are no PE header (too short, or not "PE\0\0").
std::optional<PeHeader> readPeHeader(std::string_view bytes);

// A machine as a person names it ("x64", "x86", "arm64"), or its number
// ("machine 0x1234").
std::string machineName(std::uint16_t machine);

}  // namespace brimlox
