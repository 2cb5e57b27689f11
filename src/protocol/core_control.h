#pragma once

#include <string>

#include "protocol/command_result.h"

namespace brimlox {

// What the request dispatcher needs of the core manager. Each call runs to
// completion under the manager's own lock, so calls from different
// connections are served one after another.
class CoreControl {
public:
    virtual ~CoreControl() = default;
    virtual CommandResult status() = 0;
    virtual CommandResult start(const std::string& binaryPath, const std::string& configDir,
                                const std::string& configPath) = 0;
    virtual CommandResult stop() = 0;
};

}  // namespace brimlox
