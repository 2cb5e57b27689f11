#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"
#include "core/file_trust.h"

namespace brimlox {

// The owner and the access list a descriptor holds. Allow and deny entries
// are read, conditional and object ones included (as what they may grant or
// take); other entries do not decide file access.
Result<ObjectSecurity> objectSecurityOf(PSECURITY_DESCRIPTOR descriptor);

// A file's or a folder's owner and access list, read through a handle opened
// for that alone. (GetNamedSecurityInfoW would read them by name, but under
// Wine it crashes on file paths.)
Result<ObjectSecurity> readObjectSecurity(const std::string& path);
// The same through a handle opened with READ_CONTROL.
Result<ObjectSecurity> readHandleSecurity(HANDLE object);

// An account as "DOMAIN\name", or its SID text when it cannot be looked up.
std::string accountName(const std::string& sid);

}  // namespace brimlox
