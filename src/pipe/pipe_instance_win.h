#pragma once

#include <windows.h>

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/unique_handle_win.h"

namespace brimlox {

// Creates one instance of the control pipe: duplex, overlapped, byte mode,
// unlimited instances, 512-byte buffers, open only to LocalSystem, the
// Administrators group and this process's own account (see PipeSecurity).
// Remote clients are refused: the channel lets a local administrator make the
// service launch any executable, and nobody on the network may do that.
// The first instance carries FILE_FLAG_FIRST_PIPE_INSTANCE so that a second
// server (or debug mode beside the running service) cannot join the name.
Result<UniqueFileHandle> createPipeInstance(std::string_view pipePath, bool firstInstance);

// How a listener makes its instances: createPipeInstance, or in tests one
// that fails on purpose.
using PipeInstanceFactory = std::function<Result<UniqueFileHandle>(std::string_view pipePath, bool firstInstance)>;

}  // namespace brimlox
