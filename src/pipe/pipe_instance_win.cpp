#include "pipe/pipe_instance_win.h"

#include <string>

#include "base/system_error_win.h"
#include "pipe/pipe_security_win.h"

namespace brimlox {

namespace {

// Small buffers: a request or a response is one short line, and the system
// grows a pipe's quota on demand for a larger write.
constexpr DWORD kPipeBufferSize = 512;
// 0 lets the system choose its default wait (50 ms) for WaitNamedPipe callers.
constexpr DWORD kDefaultClientWaitMs = 0;

// Built once: the process token's user does not change while the process
// runs, and the system only reads the descriptor while it creates an instance.
const Result<PipeSecurity>& pipeSecurity() {
    static const Result<PipeSecurity> security = PipeSecurity::forThisProcess();
    return security;
}

}  // namespace

Result<UniqueFileHandle> createPipeInstance(std::string_view pipePath, bool firstInstance) {
    const Result<PipeSecurity>& security = pipeSecurity();
    if (security.failed()) return security.error();
    const std::wstring widePath = toWide(pipePath);
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (firstInstance) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    UniqueFileHandle instance(::CreateNamedPipeW(widePath.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                                 kPipeBufferSize, kPipeBufferSize, kDefaultClientWaitMs,
                                                 security->attributes()));
    if (!instance) return lastSystemError();
    return instance;
}

}  // namespace brimlox
