#pragma once

#include <windows.h>

#include "client/pipe_client_win.h"
#include "pipe/pipe_listener_win.h"

namespace brimlox::testsupport {

// Instances the server keeps waiting for new clients at any time.
inline constexpr int kListeningInstances = static_cast<int>(PipeListener::kListeningInstances);

// How many instances of the client's pipe exist now: those waiting for a
// client and one per connection the server has not yet closed; -1 when the
// system cannot say. A connection's end on the server side shows here.
inline int pipeInstances(HANDLE clientEnd) {
    DWORD current = 0;
    if (!::GetNamedPipeHandleStateW(clientEnd, nullptr, &current, nullptr, nullptr, nullptr, 0)) return -1;
    return static_cast<int>(current);
}
inline int pipeInstances(const PipeClient& client) { return pipeInstances(client.nativeHandle()); }

}  // namespace brimlox::testsupport
