#pragma once

#include <windows.h>

#include <string>

#include "base/token_user_win.h"

namespace brimlox::testsupport {

// The SID text of the account this process runs as, which a client of the
// pipe would be asking as; empty when it cannot be read.
inline std::string ownAccountSid() {
    const Result<SidBytes> user = processTokenUser(::GetCurrentProcess());
    if (user.failed()) return {};
    const Result<std::string> text = sidText(user->data());
    return text.ok() ? *text : std::string();
}

}  // namespace brimlox::testsupport
