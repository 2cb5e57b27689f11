#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log_sink.h"
#include "base/text_output.h"

namespace brimlox {

// A reading of the local wall clock, for the fatal line's time stamp.
struct LocalDateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Everything the entry asks of the system and of the other areas, so that its
// decisions can be tested with fakes. The Win32 form wires the real pieces.
class EntryPlatform {
public:
    virtual ~EntryPlatform() = default;

    // Whether the process's token marks it as interactive (true) or as a
    // service (false); fails when the token cannot be read.
    virtual Result<bool> runningInteractively() = 0;
    // Whether the service manager started this process (its parent is the
    // system's services.exe). Asked only when the token says interactive
    // and no command was given.
    virtual bool startedByServiceManager() = 0;

    virtual Error installService() = 0;
    virtual Error uninstallService() = 0;
    virtual Error startService() = 0;
    virtual Error stopService() = 0;

    // Service mode: returns when the service has stopped.
    virtual void runService() = 0;
    // Serves the control pipe on this thread, logging to serviceLog(); returns
    // only when the pipe cannot be created.
    virtual void runPipeServer() = 0;

    virtual ServiceLog& serviceLog() = 0;
    virtual TextOutput& standardOutput() = 0;
    virtual TextOutput& standardError() = 0;
    virtual LocalDateTime localNow() = 0;
};

// The process's exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFatal = 1;
// A first argument that is no command, so that a script can tell a typo from
// a command that ran.
inline constexpr int kExitUnknownCommand = 2;

// Decides and performs the one action of this run. args are the command-line
// arguments after the program's own name; only the first one counts.
// Returns the exit status.
int runEntry(const std::vector<std::string>& args, EntryPlatform& platform);

// The thirteen-line usage text.
std::string usageText();

// "brimlox-tun-service 1.0.0" and a line feed: what version and --version print.
std::string versionLine();

// "YYYY/MM/DD HH:MM:SS <message>" and a line feed.
std::string fatalLine(const LocalDateTime& when, std::string_view message);

// Token groups as the interactive test sees them.
enum class TokenGroup { Interactive, Service, Other };

// The first group that is Interactive or Service decides; neither means not
// interactive.
bool interactiveFromGroups(std::span<const TokenGroup> groupsInTokenOrder);

}  // namespace brimlox
