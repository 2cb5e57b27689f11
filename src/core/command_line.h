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

// Quotes one argument for a command line that cmd.exe reads before the program
// does. The argument is always enclosed in quotes, so cmd.exe takes & | < > ^
// ( ) ; , = and blanks literally, and its trailing backslashes are doubled
// for the program's own parser. A percent sign is written as ^% outside the
// quotes, which breaks every %NAME% that cmd.exe would otherwise expand: the
// text between two such signs always ends in a caret, so only a variable
// whose name ends in '^' could match. The program then sees one argument,
// the quoted pieces joined. Fails for a double quote, a line break or a NUL
// character: no Windows path holds one, and cmd.exe cannot pass them through
// intact.
Result<std::string> quoteInterpreterArgument(std::string_view argument);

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
