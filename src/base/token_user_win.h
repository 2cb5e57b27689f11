#pragma once

#include <windows.h>

#include <vector>

#include "base/error.h"

namespace brimlox {

// The bytes of a security identifier, usable wherever the system takes a
// PSID (`data()`).
using SidBytes = std::vector<unsigned char>;

// The user of a process's token: the account the process runs as. Not a
// thread's token, which a server could be impersonating a client with.
Result<SidBytes> processTokenUser(HANDLE process);

}  // namespace brimlox
