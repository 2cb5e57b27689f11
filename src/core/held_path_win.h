#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/core_platform.h"
#include "core/file_trust.h"

namespace brimlox {

// Opens a file or a folder without delete sharing and holds it (see
// HeldPath): the system then refuses to delete, rename or replace it.
Result<std::unique_ptr<HeldPath>> holdFileOrFolder(const std::string& fullPath, ObjectKind kind);

// Every process but this one whose image file name is `imageName`, each
// opened for its image path, and held by that handle.
Result<std::vector<NamedProcess>> listProcessesNamed(const std::string& imageName);

}  // namespace brimlox
