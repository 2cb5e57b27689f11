#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimlox {

// Quotes one argument by the rule that CommandLineToArgvW reverses: an empty
// argument becomes "", an argument without blank, tab, quote or backslash is
// used unchanged; otherwise quotes are escaped, backslash runs before a quote
// doubled, and the argument enclosed when it holds a blank or tab (then a
// trailing backslash run is doubled too).
std::string quoteArgument(std::string_view argument);

// Each argument quoted, joined by single blanks.
std::string joinCommandLine(const std::vector<std::string>& arguments);

}  // namespace brimlox
