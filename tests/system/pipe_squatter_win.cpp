// A program that takes a pipe name the way an intruder would: it creates the
// pipe, accepts one client after another, appends every byte it receives to a
// file, and answers each line with a failure response so that a client which
// did talk to it ends. It also tries to act as each client that sent a line
// and notes the impersonation level the system granted.
//
//   pipe_squatter.exe <pipe name> <received-bytes file> <impersonation file>
//
// Standard output says "squatting" once the pipe exists and, after each
// client, "client N: B bytes", so a test knows when a connection is over.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/standard_stream_win.h"
#include "base/unique_handle_win.h"
#include "base/write_all_win.h"

namespace {

void appendToFile(const wchar_t* path, std::string_view bytes) {
    brimlox::UniqueFileHandle file(::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file) ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void say(const std::string& line) { brimlox::StandardStream(STD_OUTPUT_HANDLE).write(line + "\n"); }

std::string levelName(SECURITY_IMPERSONATION_LEVEL level) {
    switch (level) {
    case SecurityAnonymous: return "anonymous";
    case SecurityIdentification: return "identification";
    case SecurityImpersonation: return "impersonation";
    case SecurityDelegation: return "delegation";
    }
    return "level " + std::to_string(static_cast<int>(level));
}

// The level at which this server may act as its client, as the system grants it.
std::string impersonationLevel(HANDLE pipe) {
    if (!::ImpersonateNamedPipeClient(pipe)) return "refused, error " + std::to_string(::GetLastError());
    std::string level;
    brimlox::UniqueHandle token;
    SECURITY_IMPERSONATION_LEVEL granted{};
    DWORD size = 0;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, token.put())) {
        level = "no thread token, error " + std::to_string(::GetLastError());
    } else if (!::GetTokenInformation(token.get(), TokenImpersonationLevel, &granted, sizeof granted, &size)) {
        level = "unreadable, error " + std::to_string(::GetLastError());
    } else {
        level = levelName(granted);
    }
    ::RevertToSelf();
    return level;
}

// A new instance of the pipe, waiting for a client.
brimlox::UniqueFileHandle newInstance(const wchar_t* pipeName) {
    brimlox::UniqueFileHandle pipe(::CreateNamedPipeW(pipeName, PIPE_ACCESS_DUPLEX,
                                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                                      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    if (!pipe) {
        brimlox::StandardStream(STD_ERROR_HANDLE)
            .write("cannot create the pipe: error " + std::to_string(::GetLastError()) + "\n");
    }
    return pipe;
}

// Records what one client sends, answers each of its lines, and returns how
// many bytes it sent.
std::size_t serve(HANDLE pipe, const wchar_t* receivedFile, const wchar_t* impersonationFile) {
    const std::string_view answer = "{\"success\":false,\"error\":\"squatted\"}\n";
    std::size_t total = 0;
    bool impersonationNoted = false;
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        const std::string_view bytes(chunk, got);
        appendToFile(receivedFile, bytes);
        total += got;
        if (bytes.find('\n') == std::string_view::npos) continue;
        if (!impersonationNoted) {
            appendToFile(impersonationFile, impersonationLevel(pipe) + "\n");
            impersonationNoted = true;
        }
        (void)brimlox::writeAll(pipe, answer);
    }
    return total;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        brimlox::StandardStream(STD_ERROR_HANDLE)
            .write("usage: pipe_squatter.exe <pipe name> <received-bytes file> <impersonation file>\n");
        return 2;
    }
    const wchar_t* pipeName = argv[1];
    brimlox::UniqueFileHandle waiting = newInstance(pipeName);
    if (!waiting) return 1;
    say("squatting");
    for (int client = 1;;) {
        // A client that came and already went (ERROR_NO_DATA) still counts:
        // whatever it left in the pipe is read and recorded like any other.
        const DWORD connected = ::ConnectNamedPipe(waiting.get(), nullptr) ? ERROR_SUCCESS : ::GetLastError();
        if (connected != ERROR_SUCCESS && connected != ERROR_PIPE_CONNECTED && connected != ERROR_NO_DATA) {
            brimlox::StandardStream(STD_ERROR_HANDLE)
                .write("cannot accept a client: error " + std::to_string(connected) + "\n");
            return 1;
        }
        brimlox::UniqueFileHandle current = std::move(waiting);
        // The next instance waits before this client is reported, so a client
        // started after the report always finds the pipe.
        waiting = newInstance(pipeName);
        if (!waiting) return 1;
        const std::size_t bytes = serve(current.get(), argv[2], argv[3]);
        say("client " + std::to_string(client++) + ": " + std::to_string(bytes) + " bytes");
    }
}
