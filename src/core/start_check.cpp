#include "core/start_check.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/text.h"
#include "core/command_line.h"
#include "core/environment.h"
#include "core/file_trust.h"
#include "core/program_image.h"
#include "core/win_path.h"

namespace brimlox {
namespace {

constexpr std::string_view kBinaryNotFound = "Binary not found: ";
constexpr std::string_view kConfigNotFound = "Config not found: ";
constexpr std::string_view kCoreExtension = ".exe";
constexpr std::string_view kInterpreter = "cmd.exe";
constexpr std::string_view kWintunName = "wintun.dll";

constexpr std::array<std::string_view, 19> kNeededProcessNames{
    "cmd.exe",       "conhost.exe",  "csrss.exe",    "ctfmon.exe",  "dwm.exe",      "explorer.exe", "fontdrvhost.exe",
    "lsaiso.exe",    "lsass.exe",    "services.exe", "sihost.exe",  "smss.exe",     "spoolsv.exe",  "svchost.exe",
    "taskhostw.exe", "taskkill.exe", "userinit.exe", "wininit.exe", "winlogon.exe",
};

// One of the three members of a start's payload, as its refusals name it and
// say what to give instead.
struct Field {
    std::string_view name;
    std::string_view instead;
};

constexpr Field kBinaryField{"binary_path",
                             "give the full path of the core's .exe file on a local drive, such as "
                             "C:\\Program Files\\Core\\core.exe"};
constexpr Field kConfigDirField{"config_dir",
                                "give the configuration folder's full path, such as C:\\ProgramData\\Core"};
constexpr Field kConfigPathField{"config_path",
                                 "give the configuration file's full path, such as C:\\ProgramData\\Core\\config.yaml"};

// The client's path as a refusal repeats it: quoted, and cut at kEchoLimit.
std::string quoted(std::string_view path) { return "\"" + clippedEcho(path, kEchoLimit) + "\""; }

// "Failed to start Clash: <field> "<path>" <problem>; <what to give instead>".
Refusal refused(const Field& field, std::string_view path, std::string_view problem) {
    return Refusal(RefusalCode::PathRefused, std::string(kFailedPrefix) + std::string(field.name) + " " + quoted(path) +
                                                 " " + std::string(problem) + "; " + std::string(field.instead));
}

Refusal binaryNotFound(std::string_view path) {
    return Refusal(RefusalCode::BinaryNotFound, std::string(kBinaryNotFound) + clippedEcho(path, kEchoLimit));
}

Refusal configNotFound(std::string_view path) {
    return Refusal(RefusalCode::ConfigNotFound, std::string(kConfigNotFound) + clippedEcho(path, kEchoLimit));
}

// "Failed to start Clash: binary_path "<path>" <problem>".
Refusal notAProgram(std::string_view path, std::string_view problem) {
    return Refusal(RefusalCode::NotAProgram, std::string(kFailedPrefix) + std::string(kBinaryField.name) + " " +
                                                 quoted(path) + " " + std::string(problem));
}

// For a core in the right form at the wrong place or of the wrong name.
constexpr Field kMisplacedCore{kBinaryField.name,
                               "keep the core in a folder of its own, such as C:\\Program Files\\Core\\core.exe"};
constexpr Field kMisnamedCore{kBinaryField.name, "give the core a file name of its own"};

// Measured before anything else looks at the path: the system would spend
// time on every character of a path that names nothing.
std::optional<Refusal> refuseOverLong(const Field& field, std::string_view path) {
    if (path.size() <= kWindowsPathLimit) return std::nullopt;  // a UTF-8 byte is at most one UTF-16 unit
    const std::size_t units = utf8ToUtf16(path).size();
    if (units <= kWindowsPathLimit) return std::nullopt;
    return Refusal(RefusalCode::PathRefused, std::string(kFailedPrefix) + std::string(field.name) + " is " +
                                                 std::to_string(units) + " characters long; give a path of at most " +
                                                 std::to_string(kWindowsPathLimit) +
                                                 " characters, the most Windows takes");
}

// A name longer than NTFS allows names nothing, and some system calls on a
// path hold one name in a fixed buffer: the client's text must never reach
// them with one.
std::optional<Refusal> refuseOverLongName(const Field& field, std::string_view path) {
    const std::size_t units = longestElementUnits(path);
    if (units <= kWindowsNameLimit) return std::nullopt;
    return Refusal(RefusalCode::PathRefused,
                   std::string(kFailedPrefix) + std::string(field.name) + " holds a name of " + std::to_string(units) +
                       " characters; a file or folder name holds at most " + std::to_string(kWindowsNameLimit));
}

// The limits of the system's paths, on the client's text: what no system
// call may be handed.
std::optional<Refusal> refuseBeyondSystemLimits(const Field& field, std::string_view path) {
    if (std::optional<Refusal> overLong = refuseOverLong(field, path)) return overLong;
    return refuseOverLongName(field, path);
}

// A path that is not a full path on a drive would be resolved by whoever
// reads it: the checks in the service's working folder, the interpreter in
// the configuration folder. A device path skips the system's own checks of a
// name, and a share is changed by whoever runs the machine that serves it.
std::optional<Refusal> refuseNotFull(const Field& field, std::string_view path) {
    switch (pathForm(path)) {
    case PathForm::FullDrivePath: return std::nullopt;
    case PathForm::Relative:
        return refused(field, path, path.empty() ? "is empty" : "is a relative path, which names no folder of its own");
    case PathForm::DriveRelative:
        return refused(field, path, "is relative to a drive's current folder, which names no folder of its own");
    case PathForm::RootRelative: return refused(field, path, "has no drive letter");
    case PathForm::DevicePath: return refused(field, path, "is a device path (\\\\?\\ or \\\\.\\)");
    case PathForm::UncPath: return refused(field, path, "is on a network share");
    }
    return refused(field, path, "is not a full path");
}

// The checks of the core's path as the client wrote it, before the system
// sees it.
std::optional<Refusal> refuseBinaryText(const std::string& path) {
    if (path.empty()) return binaryNotFound(path);
    if (std::optional<Refusal> beyond = refuseBeyondSystemLimits(kBinaryField, path)) return beyond;
    if (std::optional<Refusal> notFull = refuseNotFull(kBinaryField, path)) return notFull;
    // No file has such a name; '*' and '?' would also make taskkill's image
    // name a pattern ("*" run as LocalSystem would end every process it can).
    if (holdsCharacterNoNameHolds(path)) return binaryNotFound(path);
    // Without its extension the interpreter would look for the name with
    // each extension it knows, and run a file that no check looked at.
    if (!endsInExtension(path, kCoreExtension)) return refused(kBinaryField, path, "does not end in .exe");
    return std::nullopt;
}

// Whether the path lies in the folder, element by element, as the file system
// compares names.
bool isWithin(CorePlatform& platform, const std::string& path, const std::string& folder) {
    const auto sameName = [&](std::string_view x, std::string_view y) { return platform.sameName(x, y); };
    return relationTo(path, folder, sameName) == PathRelation::Within;
}

// The name of a needed process that the core's file name is, if any.
std::optional<std::string> neededNameOf(CorePlatform& platform, const std::string& fullBinary) {
    const std::string name = pathBaseName(fullBinary);
    for (const std::string_view needed : kNeededProcessNames) {
        if (platform.sameName(name, needed)) return name;
    }
    if (platform.sameName(name, platform.serviceImageName())) return name;
    return std::nullopt;
}

// The checks of the core's path as the system reads it. What the system
// makes of the path is what runs, so the checks look at that.
Result<StartPaths, Refusal> checkFullBinary(CorePlatform& platform, const std::string& binaryPath) {
    Result<std::string> made = platform.fullPath(binaryPath);
    if (made.failed()) {
        return Refusal(RefusalCode::PathRefused, std::string(kFailedPrefix) + "cannot make binary_path " +
                                                     quoted(binaryPath) + " a full path: " + made.error().message());
    }
    StartPaths paths;
    paths.binary = std::move(*made);
    // A full path stays one when made full, unless an element is a device
    // name (C:\x\nul.exe is the null device on many systems).
    if (pathForm(paths.binary) != PathForm::FullDrivePath || !endsInExtension(paths.binary, kCoreExtension) ||
        holdsCharacterNoNameHolds(paths.binary)) {
        return refused(kBinaryField, binaryPath, "is read by Windows as " + quoted(paths.binary) + ", no .exe file");
    }
    if (platform.isOnNetworkDrive(paths.binary)) {
        return refused(kBinaryField, binaryPath, "is on a network drive");
    }
    // A junction or a link on the way can lead elsewhere than the path says:
    // into the Windows folder, or onto a share. Where the file cannot be
    // opened (it is missing, or the system will not say) the path stands.
    const Result<std::string> resolved = platform.resolvedPath(paths.binary);
    paths.reachedBinary = resolved.ok() ? *resolved : paths.binary;
    const std::string& reached = paths.reachedBinary;
    if (pathForm(reached) == PathForm::UncPath || platform.isOnNetworkDrive(reached)) {
        return refused(kBinaryField, binaryPath, "leads to a network share");
    }
    if (const std::string windows = platform.windowsFolder();
        isWithin(platform, paths.binary, windows) || isWithin(platform, reached, windows)) {
        return refused(kMisplacedCore, binaryPath,
                       "is in the Windows folder " + windows + ", whose programs a start must not end by name");
    }
    if (const std::optional<std::string> needed = neededNameOf(platform, paths.binary)) {
        return refused(kMisnamedCore, binaryPath,
                       "is named " + *needed +
                           " as a process that Windows or this service needs is, and a start ends every process of "
                           "its core's name");
    }
    paths.binaryStatus = platform.fileStatus(paths.binary);
    if (paths.binaryStatus == FileStatus::Missing) return binaryNotFound(binaryPath);
    if (paths.binaryStatus == FileStatus::Folder) return refused(kBinaryField, binaryPath, "is a folder");
    return paths;
}

// The configuration folder is the core's working folder, from which it
// loads wintun.dll: one that is missing at the check could be made by anyone
// before the launch, with a library of their own in it. A client told that
// the folder is missing acts as for a missing configuration file, so the
// refusal shares its code.
std::optional<Refusal> refuseConfigFolder(CorePlatform& platform, const std::string& configDir) {
    switch (platform.fileStatus(configDir)) {
    case FileStatus::Folder: return std::nullopt;
    case FileStatus::Missing:
        return Refusal(RefusalCode::ConfigNotFound, std::string(kFailedPrefix) + "config_dir " + quoted(configDir) +
                                                        " does not exist; create it first, as an administrator");
    case FileStatus::Exists: return refused(kConfigDirField, configDir, "is a file, not a folder");
    case FileStatus::Unknown: break;
    }
    // The system would not say; the start holds the folder before it ends
    // anything, which fails for a folder that is not there.
    return std::nullopt;
}

std::optional<Refusal> refuseConfigText(const Field& field, const std::string& path) {
    if (std::optional<Refusal> beyond = refuseBeyondSystemLimits(field, path)) return beyond;
    return refuseNotFull(field, path);
}

// Up to `size` bytes of a held file from `offset`: fewer at its end. A read
// may return less than asked before the end, so it goes on until the end.
Result<std::string> readHeld(HeldPath& file, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t filled = 0;
    while (filled < size) {
        const Result<std::size_t> read = file.read(offset + filled, std::span<char>(bytes).subspan(filled));
        if (read.failed()) return read.error();
        if (*read == 0) break;
        filled += *read;
    }
    bytes.resize(filled);
    return bytes;
}

// A process's working directory is held in MAX_PATH characters (UTF-16
// units): a configuration folder that is a full path within the system's
// limits may still be too long to be one.
std::optional<Refusal> refuseOverLongWorkingDirectory(const std::string& configDir) {
    const std::size_t length = utf8ToUtf16(configDir).size();
    if (length <= kWorkingDirectoryLimit) return std::nullopt;
    return Refusal(RefusalCode::PathRefused,
                   std::string(kFailedPrefix) + "the configuration folder path is " + std::to_string(length) +
                       " characters long; the system takes at most " + std::to_string(kWorkingDirectoryLimit));
}

FileStatus statusOf(CorePlatform& platform, const std::string& path) {
    // The system reports an empty path as "path not found".
    return path.empty() ? FileStatus::Missing : platform.fileStatus(path);
}

bool isMissing(CorePlatform& platform, const std::string& path) {
    return statusOf(platform, path) == FileStatus::Missing;
}

using SecurityReader = std::function<Result<ObjectSecurity>(const std::string& path)>;

// A file or folder whose change would change what runs as LocalSystem.
struct GuardedObject {
    std::string path;
    ObjectKind kind;
};

// The core runs as LocalSystem and loads wintun.dll (and any library it
// looks for by name) from its own folder and from its working directory, the
// configuration folder. If anyone but the trusted accounts can change the
// core, one of those libraries, or what those folders hold, their code would
// run as LocalSystem at this start; the start is refused, naming the first
// such object and account. What does not exist holds nothing to run: a
// missing library is guarded by its folder's rights, and a missing
// configuration folder is refused by the path checks. The owner and access
// lists are read by `readSecurity`: by path at the first check, through the
// holds just before the launch.
std::optional<Refusal> refuseChangeableByOthers(CorePlatform& platform, const std::string& binaryPath,
                                                const std::string& configDir, const std::string& requesterSid,
                                                const SecurityReader& readSecurity) {
    const std::string binaryDir = pathDirectory(binaryPath);
    const GuardedObject objects[] = {
        {binaryPath, ObjectKind::File},
        {binaryDir, ObjectKind::Folder},
        {joinPath(binaryDir, kWintunName), ObjectKind::File},
        {configDir, ObjectKind::Folder},
        {joinPath(configDir, kWintunName), ObjectKind::File},
    };
    const std::vector<std::string> trusted = trustedAccounts(requesterSid);
    for (const GuardedObject& object : objects) {
        if (isMissing(platform, object.path)) continue;
        const Result<ObjectSecurity> security = readSecurity(object.path);
        // Each object's path holds the client's text, repeated up to the echo limit.
        const std::string named = clippedEcho(object.path, kEchoLimit);
        if (security.failed()) {
            return Refusal(RefusalCode::NotTrusted, std::string(kFailedPrefix) + "cannot read who may change " + named +
                                                        ": " + security.error().message());
        }
        if (const std::optional<std::string> modifier = untrustedModifier(*security, object.kind, trusted)) {
            return Refusal(RefusalCode::NotTrusted, std::string(kFailedPrefix) + named + " can be modified by " +
                                                        platform.accountName(*modifier) +
                                                        "; keep the core where only administrators can change it");
        }
    }
    return std::nullopt;
}

// The interpreter runs the core in the configuration folder, with the
// service's environment made the core's.
LaunchPlan planLaunch(CorePlatform& platform, const StartPaths& paths) {
    LaunchPlan plan;
    plan.spec.program = std::string(kInterpreter);
    // The interpreter takes the text after /c as it stands; the line is built
    // so that paths with blanks, quotes or & ^ ( ) still reach the core intact.
    Result<std::string> commandLine = buildCoreLaunchCommandLine(paths.binary, paths.configDir, paths.config);
    if (commandLine.ok()) {
        plan.spec.commandLine = std::move(*commandLine);
        plan.commandLineBuilt = true;
        if (const std::size_t length = utf8ToUtf16(plan.spec.commandLine).size(); length > kInterpreterLineLimit) {
            plan.cannotLaunch =
                Error::failure("the command line is " + std::to_string(length) +
                               " characters long; the system takes at most " + std::to_string(kInterpreterLineLimit));
        }
    } else {
        plan.cannotLaunch = commandLine.error();
    }
    plan.spec.workingDirectory = paths.configDir;
    plan.spec.environment =
        buildCoreEnvironment(platform.serviceEnvironment(), paths.configDir, pathDirectory(paths.binary));
    return plan;
}

}  // namespace

std::span<const std::string_view> neededProcessNames() { return kNeededProcessNames; }

std::optional<Refusal> refuseBeyondSystemLimits(const std::string& binaryPath, const std::string& configDir,
                                                const std::string& configPath) {
    for (const auto& [field, path] : {std::pair{&kBinaryField, &binaryPath}, std::pair{&kConfigDirField, &configDir},
                                      std::pair{&kConfigPathField, &configPath}}) {
        if (std::optional<Refusal> beyond = refuseBeyondSystemLimits(*field, *path)) return beyond;
    }
    return std::nullopt;
}

Result<StartPaths, Refusal> checkStartPaths(CorePlatform& platform, const std::string& binaryPath,
                                            const std::string& configDir, const std::string& configPath) {
    if (std::optional<Refusal> refusal = refuseBinaryText(binaryPath)) return *refusal;
    // Before the first system call on any of the three paths.
    for (const auto& [field, path] :
         {std::pair{&kConfigDirField, &configDir}, std::pair{&kConfigPathField, &configPath}}) {
        if (std::optional<Refusal> beyond = refuseBeyondSystemLimits(*field, *path)) return *beyond;
    }
    Result<StartPaths, Refusal> paths = checkFullBinary(platform, binaryPath);
    if (paths.failed()) return paths;
    if (std::optional<Refusal> refusal = refuseConfigText(kConfigDirField, configDir)) return *refusal;
    // An empty file name names nothing, as the start has always answered.
    if (configPath.empty()) return configNotFound(configPath);
    if (std::optional<Refusal> refusal = refuseConfigText(kConfigPathField, configPath)) return *refusal;
    if (std::optional<Refusal> refusal = refuseConfigFolder(platform, configDir)) return *refusal;
    if (platform.fileStatus(configPath) == FileStatus::Missing) return configNotFound(configPath);
    paths->configDir = configDir;
    paths->config = configPath;
    return paths;
}

// The loader reads the MS-DOS and PE headers first; so does this, through
// the file as the start holds it.
std::optional<Refusal> refuseNonProgram(CorePlatform& platform, HeldPath& binary, const std::string& binaryPath) {
    const Result<std::string> dosHeader = readHeld(binary, 0, kDosHeaderSize);
    if (dosHeader.failed()) {
        return Refusal(RefusalCode::PathRefused, std::string(kFailedPrefix) + "cannot read binary_path " +
                                                     quoted(binaryPath) + ": " + dosHeader.error().message());
    }
    const std::optional<std::uint32_t> peAt = peHeaderOffset(*dosHeader);
    if (!peAt) return notAProgram(binaryPath, "is not a Windows program (no executable header)");
    const Result<std::string> peBytes = readHeld(binary, *peAt, kPeHeaderSize);
    if (peBytes.failed()) {
        return Refusal(RefusalCode::PathRefused, std::string(kFailedPrefix) + "cannot read binary_path " +
                                                     quoted(binaryPath) + ": " + peBytes.error().message());
    }
    const std::optional<PeHeader> pe = readPeHeader(*peBytes);
    if (!pe) return notAProgram(binaryPath, "is not a Windows program (an MS-DOS header without a PE image)");
    const bool arm64 = platform.isArm64Machine();
    if (pe->machine != kMachineX64 && !(arm64 && pe->machine == kMachineArm64)) {
        return notAProgram(binaryPath, "is not a program for this machine (its image is for " +
                                           machineName(pe->machine) + "; this machine runs " +
                                           (arm64 ? "x64 and arm64" : "x64") + " cores)");
    }
    if (!pe->isProgram) return notAProgram(binaryPath, "is not a Windows program (its image is a library)");
    return std::nullopt;
}

Result<StartPlan, Refusal> checkStart(CorePlatform& platform, const StartRequest& request) {
    Result<StartPaths, Refusal> paths =
        checkStartPaths(platform, request.binaryPath, request.configDir, request.configPath);
    if (paths.failed()) return paths.error();
    if (std::optional<Refusal> refusal = refuseOverLongWorkingDirectory(paths->configDir)) return *refusal;
    const SecurityReader byPath = [&](const std::string& path) { return platform.objectSecurity(path); };
    if (std::optional<Refusal> refusal =
            refuseChangeableByOthers(platform, paths->binary, paths->configDir, request.requesterSid, byPath)) {
        return *refusal;
    }
    StartPlan plan;
    plan.paths = std::move(*paths);
    plan.leftovers.imageName = pathBaseName(plan.paths.binary);
    plan.leftovers.binarySeenToExist = plan.paths.binaryStatus == FileStatus::Exists;
    plan.wintun.source = joinPath(pathDirectory(plan.paths.binary), kWintunName);
    plan.wintun.destination = joinPath(plan.paths.configDir, kWintunName);
    plan.launch = planLaunch(platform, plan.paths);
    return plan;
}

std::optional<Refusal> refuseChangedSinceTheCheck(CorePlatform& platform, const StartHolds& holds,
                                                  const StartPlan& plan, const std::string& requesterSid) {
    const SecurityReader throughHolds = [&](const std::string& path) {
        if (HeldPath* held = holds.find(path)) return held->security();
        return platform.objectSecurity(path);
    };
    return refuseChangeableByOthers(platform, plan.paths.binary, plan.paths.configDir, requesterSid, throughHolds);
}

}  // namespace brimlox
