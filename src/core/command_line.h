#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimlox {

// Quotes one argument by the rule that CommandLineToArgvW reverses: an empty
// argument becomes "", an argument without blank, tab, quote or backslash is
// used unchanged; otherwise quotes are escaped, backslash runs before a quote
// doubled, and the argument enclosed when it holds a blank or tab (then a
// trailing backslash run is doubled too).
std::string quoteArgument(std::string_view argument);

// Each argument quoted, joined by single blanks.
std::string joinCommandLine(const std::vector<std::string>& arguments);

// Quotes one argument for a command line that cmd.exe reads before the
// program does. The argument is enclosed in quotes, so cmd.exe takes & | < >
// ^ ( ) ; , = ! and blanks literally, and a trailing backslash run is doubled
// for the program's own parser. cmd.exe expands %NAME% even inside quotes,
// so each percent sign stands outside the quotes, between enclosed pieces:
// the text between any two percent signs then starts and ends with a quote,
// and no variable has such a name. The program sees one argument, the pieces
// joined. Fails for a double quote, a line break or a NUL character: no
// Windows path holds one, and cmd.exe cannot pass them through intact.
Result<std::string> quoteInterpreterArgument(std::string_view argument);

// Quotes the program, the first element of the command: enclosed whole,
// since a program name in several quoted pieces would reach the program as
// more than one argument. Fails as above, and for a path with more than one
// percent sign, which cmd.exe could expand as a variable.
Result<std::string> quoteInterpreterProgram(std::string_view programPath);

// A command line for cmd.exe that runs exactly the program commandArguments[0]
// with exactly the arguments that follow: "cmd.exe /d /v:off /s /c "...""
// with every element quoted as above. /d skips AutoRun commands from the
// registry, /v:off keeps '!' literal, and /s makes cmd.exe strip just the
// outermost pair of quotes, however many quotes the command holds.
Result<std::string> buildInterpreterCommandLine(const std::vector<std::string>& commandArguments);

// The core's launch: the binary with "-d" configDir and "-f" configPath,
// through cmd.exe as above.
Result<std::string> buildCoreLaunchCommandLine(std::string_view binaryPath, std::string_view configDir,
                                               std::string_view configPath);

}  // namespace brimlox
