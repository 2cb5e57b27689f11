#pragma once

// The rules of a start that are decided before anything is done: which paths
// it takes, who may change what it runs, what its step 2 is to end, what it
// copies and what it launches. checkStart applies them all and returns the
// plan the core manager carries out, or the refusal the client is answered;
// the checks that need what exists only later in the start (the holds, the
// file read through them) are here too, for the manager to run at their step.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/core_platform.h"
#include "core/start_holds.h"
#include "protocol/refusal.h"

namespace brimlox {

// What every refusal of a start but a missing file begins with.
inline constexpr std::string_view kFailedPrefix = "Failed to start Clash: ";

// The most characters (UTF-16 units) cmd.exe takes on its command line. The
// system would pass a longer line on, but the interpreter cuts or refuses it
// after a launch that looked successful.
inline constexpr std::size_t kInterpreterLineLimit = 8191;

// The longest folder (UTF-16 units) that can be a process's current
// directory. The system keeps it in a buffer of MAX_PATH characters, with
// room for the backslash it appends and the NUL, whatever the long-path
// setting; a longer one either fails the launch or, under Wine, corrupts the
// service's heap inside process creation.
inline constexpr std::size_t kWorkingDirectoryLimit = 258;

// What a client asks a start for, as it wrote it.
struct StartRequest {
    std::string binaryPath;
    std::string configDir;
    std::string configPath;
    std::string requesterSid;  // the client's account; empty when unknown
};

// The file names of processes that Windows or its shell cannot lose. A start
// ends, as LocalSystem, the processes of its core's image name that run the
// core's own file; so that no mistake in telling the files apart can end one
// of these, a core of such a name is refused, and so is one that bears the
// service's own name. The one list; docs/protocol.md gives it.
std::span<const std::string_view> neededProcessNames();

// The paths of a start once they have passed the checks below: the core as
// the system makes it full, which is the file the trust check reads, the
// kill by image name names and the interpreter runs; the configuration
// folder and file as the client gave them, full paths both.
struct StartPaths {
    std::string binary;
    // Where the links on the core's way lead (junctions, symbolic links):
    // the file a process running the core names as its image. The same as
    // `binary` without links, or when the system would not say.
    std::string reachedBinary;
    std::string configDir;
    std::string config;
    FileStatus binaryStatus = FileStatus::Unknown;
};

// The checks of a start's three paths that come before anything is ended by
// image name, copied or launched, in this order: the core's path is not
// empty, at most kWindowsPathLimit UTF-16 units long with no name (element)
// longer than kWindowsNameLimit, and so are the configuration folder's and
// file's, before the system is asked anything about any of them; the core's
// path holds no character a
// name cannot hold, is a full path on a drive (not relative, drive-relative,
// rooted without a drive, a device path or a share) and ends in ".exe"; made
// full by the system, it is checked once more, lies on no network drive and
// outside the Windows folder (also where the links on the way lead, and not
// on a share there either), does not bear a needed process's name, and
// names an existing file (not a folder). The configuration folder and file
// must then be full paths on a drive within the same limits, the folder must
// exist as a folder (a folder made later by someone else would be used
// unchecked), and the file must exist. A path is measured before the system
// sees it, so a megabyte of path costs no more than reading it. Fails with
// the refusal the client is answered, whose text repeats at most kEchoLimit
// bytes of any path.
Result<StartPaths, Refusal> checkStartPaths(CorePlatform& platform, const std::string& binaryPath,
                                            const std::string& configDir, const std::string& configPath);

// The first of those checks, on the three paths as the client wrote them:
// each at most kWindowsPathLimit UTF-16 units long, with no name longer than
// kWindowsNameLimit. A path beyond them may not be handed to the system at
// all (some calls fault on it), and a start refused here does nothing, not
// even end the core it would replace.
std::optional<Refusal> refuseBeyondSystemLimits(const std::string& binaryPath, const std::string& configDir,
                                                const std::string& configPath);

// Step 2's part of the plan: the processes of this image name that run the
// core's file are ended, and only for a binary seen to exist (a running
// image file cannot be deleted, so a core that still runs has its binary in
// place).
struct LeftoverCoresPlan {
    std::string imageName;
    bool binarySeenToExist = false;
};

// The wintun.dll beside the core, copied into the configuration folder (the
// core's working directory, from which it loads the library) when it exists
// there and is missing here at the time of the copy.
struct WintunCopy {
    std::string source;
    std::string destination;
};

// What the launch runs: the interpreter, its command line, folder and
// environment. A launch that must fail before it is tried says why.
struct LaunchPlan {
    CoreLaunchSpec spec;
    // Whether the paths could be put on a command line at all; a line too
    // long for the interpreter is built all the same, and refused.
    bool commandLineBuilt = false;
    // Set when the launch is not to be tried: the paths cannot be put on a
    // command line (a quote, a line break), or the line is longer than the
    // interpreter takes. cmd.exe would fail on either after a launch that
    // looked successful.
    Error cannotLaunch;
};

// A start that every rule decided before anything is done lets go on.
struct StartPlan {
    StartPaths paths;
    LeftoverCoresPlan leftovers;
    WintunCopy wintun;
    LaunchPlan launch;
};

// Every check of a start before anything is ended by image name, copied or
// launched, in this order: the paths (checkStartPaths), the configuration
// folder's length as a working directory (kWorkingDirectoryLimit), and who
// may change what runs as LocalSystem (the core, its folder, the
// configuration folder, and wintun.dll in either, by their paths). Then the
// plan: what step 2 ends, what is copied, and the launch, whose command line
// may be refused at the launch's step (kInterpreterLineLimit). From here on
// a start uses the checked paths only: the core as the system made it full
// is the file the trust check read and the one the interpreter runs.
Result<StartPlan, Refusal> checkStart(CorePlatform& platform, const StartRequest& request);

// Just before the launch, the trust check once more: the core, its folder and
// the configuration folder through the handles held since the first check
// (the objects checked, whatever their names now lead to), the libraries
// beside them by their paths in those folders. What changed refuses the
// start.
std::optional<Refusal> refuseChangedSinceTheCheck(CorePlatform& platform, const StartHolds& holds,
                                                  const StartPlan& plan, const std::string& requesterSid);

// The last check of the core's file, read through the hold the start keeps on
// it until the launch (so the file read is the file run): it must be a
// Windows program for this machine, an MS-DOS header leading to the PE header
// of an executable image for x64 (or arm64 on an arm64 machine). The refusal
// names the core by `binaryPath`, the client's text.
std::optional<Refusal> refuseNonProgram(CorePlatform& platform, HeldPath& binary, const std::string& binaryPath);

}  // namespace brimlox
