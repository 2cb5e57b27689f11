#pragma once

#include <string_view>

namespace brimlox {

// A destination for UTF-8 text, such as standard output. Each write() is one
// write to the system, so that whole lines from different threads never mix.
class TextOutput {
public:
    virtual ~TextOutput() = default;
    virtual void write(std::string_view utf8) = 0;
};

}  // namespace brimlox
