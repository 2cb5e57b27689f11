#include "core/start_holds.h"

#include <utility>

#include "base/constants.h"
#include "base/text.h"
#include "core/start_check.h"
#include "core/win_path.h"

namespace brimlox {

Result<StartHolds, Refusal> StartHolds::hold(CorePlatform& platform, const std::string& binary,
                                             const std::string& configDir) {
    const std::pair<std::string, ObjectKind> objects[] = {
        {binary, ObjectKind::File},
        {pathDirectory(binary), ObjectKind::Folder},
        {configDir, ObjectKind::Folder},
    };
    StartHolds holds;
    for (const auto& [path, kind] : objects) {
        Result<std::unique_ptr<HeldPath>> held = platform.holdPath(path, kind);
        if (held.failed()) {
            // A path the start cannot use.
            return Refusal(RefusalCode::PathRefused, std::string(kFailedPrefix) + "cannot hold " +
                                                         clippedEcho(path, kEchoLimit) +
                                                         " in place until the launch: " + held.error().message());
        }
        holds.held_.push_back({path, std::move(*held)});
    }
    return holds;
}

HeldPath* StartHolds::find(const std::string& path) const {
    for (const Held& held : held_) {
        if (held.path == path) return held.object.get();
    }
    return nullptr;
}

}  // namespace brimlox
