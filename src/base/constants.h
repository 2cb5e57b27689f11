#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/version.h"

namespace brimlox {

// Service name, event-log source name and the console sink's name.
inline constexpr std::string_view kServiceName = "brimlox_tun_service";
inline constexpr std::string_view kPipeName = R"(\\.\pipe\brimlox-tun-service)";
inline constexpr std::string_view kDisplayName = "Brimlox TUN Service";
inline constexpr std::string_view kServiceDescription =
    "Enables TUN mode for Brimlox Vizor by running Clash core with system privileges";

// Every log entry of the service carries this event identifier.
inline constexpr std::uint32_t kEventId = 1;

// How long a client may take to deliver one complete request line.
inline constexpr std::chrono::seconds kRequestLineTimeout{30};

// The most bytes a request line may hold before its line feed; a longer line
// is refused, so a client cannot make a connection buffer without bound.
inline constexpr std::size_t kRequestLineLimit = 1048576;

// The most bytes of a client's own text (an unknown command's name, a path
// it sent) that an answer repeats; longer texts are cut there and marked
// with "...". Without the cut a one-line request could make an answer of
// several times its size (the JSON writer escapes '<', '>' and '&' as six
// bytes each), held for as long as the client leaves it unread. Long enough
// for any real command name and for a path of 260 characters in most scripts.
inline constexpr std::size_t kEchoLimit = 512;

// The most bytes of a start's raw payload that its log line keeps. A request
// line may hold a megabyte, and each one logged whole would become a megabyte
// of event records; 4 KiB shows any real payload in full.
inline constexpr std::size_t kLoggedPayloadLimit = 4096;

// The most bytes of a request's own text that any other log line written for
// it holds (the command line, the paths of the launch).
inline constexpr std::size_t kLoggedRequestLimit = 8192;

// The most UTF-16 units a Windows path can have, in any form. A longer path
// names nothing, and handing it to the system costs time that grows with its
// length (under Wine with the square of it).
inline constexpr std::size_t kWindowsPathLimit = 32767;

// The most UTF-16 units one file or folder name (an element of a path) can
// have on NTFS. Some of the system's path calls keep an element in a buffer
// of about that size on the stack (Wine's GetLongPathNameW overflows on a
// longer one), so a longer name must never reach them.
inline constexpr std::size_t kWindowsNameLimit = 255;

}  // namespace brimlox
