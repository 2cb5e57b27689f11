#pragma once

#include <windows.h>

#include "base/text_output.h"

namespace brimlox {

// Standard output or standard error. A console gets the text through its
// wide-character output, so that any character shows as itself; a file or a
// pipe gets the UTF-8 bytes.
class StandardStream final : public TextOutput {
public:
    explicit StandardStream(DWORD standardHandleId) : standardHandleId_(standardHandleId) {}
    void write(std::string_view utf8) override;

private:
    const DWORD standardHandleId_;
};

}  // namespace brimlox
