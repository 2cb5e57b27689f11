#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/core_platform.h"
#include "protocol/refusal.h"

namespace brimlox {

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

// The last check of the core's file, read through the hold the start keeps on
// it until the launch (so the file read is the file run): it must be a
// Windows program for this machine, an MS-DOS header leading to the PE header
// of an executable image for x64 (or arm64 on an arm64 machine). The refusal
// names the core by `binaryPath`, the client's text.
std::optional<Refusal> refuseNonProgram(CorePlatform& platform, HeldPath& binary, const std::string& binaryPath);

}  // namespace brimlox
