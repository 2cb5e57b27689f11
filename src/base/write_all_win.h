#pragma once

#include <windows.h>

#include <string_view>

#include "base/error.h"

namespace brimlox {

// Writes all of `bytes` to a handle opened for synchronous writes (a pipe, a
// file, a standard stream), in pieces of at most kLargestPipeWrite
// (base/write_in_pieces.h says why). Stops at the first failed write, with
// the system's error; what was written before it stays written.
Error writeAll(HANDLE handle, std::string_view bytes);

}  // namespace brimlox
