#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/core_platform.h"
#include "protocol/refusal.h"

namespace brimlox {

// What a start holds open from its checks to its launch (see HeldPath): the
// core's file, its folder and the configuration folder, so that the folder
// checked is the folder used and the file checked is the file run. The
// holds go with this object; the start keeps it until the launch.
class StartHolds {
public:
    // Holds the three, by the paths the checks passed. Fails with the
    // start's answer when one cannot be held; nothing stays held then.
    static Result<StartHolds, Refusal> hold(CorePlatform& platform, const std::string& binary,
                                            const std::string& configDir);

    // The core's file, held: what a check of its contents reads through.
    HeldPath& binary() const { return *held_.front().object; }
    // The object held under that path, as the start names it; null for
    // another path.
    HeldPath* find(const std::string& path) const;

private:
    struct Held {
        std::string path;
        std::unique_ptr<HeldPath> object;
    };
    std::vector<Held> held_;  // the core's file first
};

}  // namespace brimlox
