#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/core_platform.h"

namespace brimlox {

// The file names of processes that Windows or its shell cannot lose. A start
// ends every process of its core's image name, as LocalSystem, so a core of
// one of these names would end them all; such a core is refused, and so is
// one that bears the service's own name. The one list; docs/protocol.md
// gives it.
std::span<const std::string_view> neededProcessNames();

// The paths of a start once they have passed the checks below: the core as
// the system makes it full, which is the file the trust check reads, the
// kill by image name names and the interpreter runs; the configuration
// folder and file as the client gave them, full paths both.
struct StartPaths {
    std::string binary;
    std::string configDir;
    std::string config;
    FileStatus binaryStatus = FileStatus::Unknown;
};

// The checks of a start's three paths that come before anything is ended by
// image name, copied or launched, in this order: the core's path is not
// empty, at most kWindowsPathLimit UTF-16 units long, holds no character a
// name cannot hold, is a full path on a drive (not relative, drive-relative,
// rooted without a drive, a device path or a share) and ends in ".exe"; made
// full by the system, it is checked once more, lies on no network drive and
// outside the Windows folder (also where the links on the way lead, and not
// on a share there either), does not bear a needed process's name, and
// names an existing file (not a folder). The configuration folder and file
// must then be full paths on a drive within the same limit, and the file must
// exist. A path is measured before the system sees it, so a megabyte of path
// costs no more than reading it. Fails with the text the client is answered,
// which repeats at most kEchoLimit bytes of any path.
Result<StartPaths> checkStartPaths(CorePlatform& platform, const std::string& binaryPath, const std::string& configDir,
                                   const std::string& configPath);

}  // namespace brimlox
