#pragma once

#include <windows.h>

#include <string>

namespace brimlox {

// The SID text of the account that the process at the client end of a
// connected pipe runs as: its process token's user, not a thread's token.
// Empty when it cannot be read (the client may have ended meanwhile).
std::string pipeClientAccountSid(HANDLE pipe);

}  // namespace brimlox
