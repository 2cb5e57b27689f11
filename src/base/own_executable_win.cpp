#include "base/own_executable_win.h"

#include <windows.h>

#include "base/process_image_win.h"

namespace brimlox {

// Read as every other process's image path is read here (the service's
// parent, a pipe server, a job's leftovers): one reader, one form of path.
Result<std::wstring> ownExecutablePath() { return processImagePath(::GetCurrentProcess()); }

}  // namespace brimlox
