#pragma once

#include <string>

#include "base/error.h"

namespace brimlox {

// The full path of this process's executable, however long.
Result<std::wstring> ownExecutablePath();

}  // namespace brimlox
