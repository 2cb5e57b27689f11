#pragma once

#include <string_view>

namespace brimlox {

// The release version: what get_version answers and the usage text shows.
// The build reads it from this line for the executables' version information
// and the release zip's name, so the version is written here and nowhere else
// (keep it "major.minor.patch" on one line).
inline constexpr std::string_view kServiceVersion = "1.0.0";

}  // namespace brimlox
