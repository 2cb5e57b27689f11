/*
 * Goes from the pipe to the client's process id, then to that process's token user and its SID
 * text; failure at any step gives an empty string.
 */
#include "pipe/pipe_client_account_win.h"

#include "base/token_user_win.h"
#include "base/unique_handle_win.h"

namespace brimlox {

std::string pipeClientAccountSid(HANDLE pipe) {
    ULONG clientId = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &clientId)) return {};
    // The limited query right is enough to reach the token and is granted for more processes than
    // full query access.
    const UniqueHandle client(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, clientId));
    if (!client) return {};
    const Result<SidBytes> user = processTokenUser(client.get());
    if (user.failed()) return {};
    const Result<std::string> text = sidText(user->data());
    return text.ok() ? *text : std::string();
}

}  // namespace brimlox
