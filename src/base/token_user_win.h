#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace brimlox {

// The bytes of a security identifier, usable wherever the system takes a
// PSID (`data()`).
using SidBytes = std::vector<unsigned char>;

// The user of a process's token: the account the process runs as. Not a
// thread's token, which a server could be impersonating a client with.
Result<SidBytes> processTokenUser(HANDLE process);

// A security identifier in the system's string form ("S-1-5-18").
Result<std::string> sidText(const void* sid);

}  // namespace brimlox
