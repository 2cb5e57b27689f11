#include "core/command_line.h"

#include <algorithm>
#include <cstddef>

#include "base/constants.h"
#include "base/text.h"

namespace brimlox {
namespace {

constexpr char kQuote = '"';
constexpr char kBackslash = '\\';
constexpr char kPercent = '%';
constexpr std::string_view kInterpreterPrefix = "cmd.exe /d /v:off /s /c ";

bool holdsBlankOrTab(std::string_view text) { return text.find_first_of(" \t") != std::string_view::npos; }

bool needsNoQuoting(std::string_view text) { return text.find_first_of(" \t\"\\") == std::string_view::npos; }

// Characters that cmd.exe cannot pass on inside a quoted argument: a quote
// would end the quoting early, a line break or NUL ends the command.
constexpr std::string_view kCharactersInterpreterCannotPass{"\"\r\n\0", 4};

Error refuseWhatInterpreterCannotPass(std::string_view argument) {
    if (argument.find_first_of(kCharactersInterpreterCannotPass) == std::string_view::npos) return Error();
    return Error::failure("cannot pass \"" + clippedEcho(argument, kEchoLimit) +
                          "\" through cmd.exe: it holds a double quote, a line break or a NUL character");
}

// Encloses a piece that holds no quote. Backslashes in it
// are literal to the program except a trailing run, which would escape the
// closing quote unless doubled.
void appendEnclosedPiece(std::string& out, std::string_view piece) {
    std::size_t trailingBackslashes = 0;
    while (trailingBackslashes < piece.size() && piece[piece.size() - 1 - trailingBackslashes] == kBackslash) {
        ++trailingBackslashes;
    }
    out.push_back(kQuote);
    out += piece;
    out.append(trailingBackslashes, kBackslash);
    out.push_back(kQuote);
}

}  // namespace

std::string quoteArgument(std::string_view argument) {
    if (argument.empty()) return "\"\"";
    if (needsNoQuoting(argument)) return std::string(argument);

    const bool enclose = holdsBlankOrTab(argument);
    std::string quoted;
    quoted.reserve(argument.size() + 8);
    if (enclose) quoted.push_back(kQuote);

    // Backslashes mean something to the parser only when a quote follows
    // them, so a run is held back until we know what comes after it.
    std::size_t pendingBackslashes = 0;
    for (const char c : argument) {
        if (c == kBackslash) {
            ++pendingBackslashes;
            continue;
        }
        if (c == kQuote) {
            // Each backslash of the run doubled, then one more for the quote.
            quoted.append(pendingBackslashes * 2 + 1, kBackslash);
        } else {
            quoted.append(pendingBackslashes, kBackslash);
        }
        pendingBackslashes = 0;
        quoted.push_back(c);
    }
    // A trailing run sits before our closing quote when enclosed, and would
    // escape it unless doubled; bare, it is read literally.
    quoted.append(enclose ? pendingBackslashes * 2 : pendingBackslashes, kBackslash);
    if (enclose) quoted.push_back(kQuote);
    return quoted;
}

std::string joinCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0) line.push_back(' ');
        line += quoteArgument(arguments[i]);
    }
    return line;
}

Result<std::string> quoteInterpreterArgument(std::string_view argument) {
    if (Error refused = refuseWhatInterpreterCannotPass(argument); refused.failed()) return refused;

    // Every piece between percent signs is enclosed, empty ones included, and
    // the signs stand bare between them. So the text between any two percent
    // signs starts and ends with a quote, and no defined variable has such a
    // name. An empty pair of quotes is harmless here: it is never directly
    // after a closing quote, where the program's parser would read a literal
    // quote.
    std::string quoted;
    std::size_t pieceStart = 0;
    while (true) {
        const std::size_t percent = argument.find(kPercent, pieceStart);
        appendEnclosedPiece(quoted, argument.substr(pieceStart, percent - pieceStart));
        if (percent == std::string_view::npos) break;
        quoted.push_back(kPercent);
        pieceStart = percent + 1;
    }
    return quoted;
}

Result<std::string> quoteInterpreterProgram(std::string_view programPath) {
    if (Error refused = refuseWhatInterpreterCannotPass(programPath); refused.failed()) return refused;
    // A program path split into several quoted pieces would be read as more
    // than one argument by the program's parser, whose rule for argv[0]
    // ends it at the first closing quote. One percent sign is safe whole: its
    // partner lies in a later argument, past a quote.
    if (std::count(programPath.begin(), programPath.end(), kPercent) > 1) {
        return Error::failure("cannot run \"" + clippedEcho(programPath, kEchoLimit) +
                              "\" through cmd.exe: it holds more than one percent sign, which cmd.exe could "
                              "expand as a variable");
    }
    std::string quoted;
    appendEnclosedPiece(quoted, programPath);
    return quoted;
}

Result<std::string> buildInterpreterCommandLine(const std::vector<std::string>& commandArguments) {
    std::string command;
    for (std::size_t i = 0; i < commandArguments.size(); ++i) {
        Result<std::string> quoted =
            i == 0 ? quoteInterpreterProgram(commandArguments[i]) : quoteInterpreterArgument(commandArguments[i]);
        if (quoted.failed()) return quoted.error();
        if (i != 0) command.push_back(' ');
        command += *quoted;
    }
    std::string line(kInterpreterPrefix);
    line.push_back(kQuote);
    line += command;
    line.push_back(kQuote);
    return line;
}

Result<std::string> buildCoreLaunchCommandLine(std::string_view binaryPath, std::string_view configDir,
                                               std::string_view configPath) {
    return buildInterpreterCommandLine(
        {std::string(binaryPath), "-d", std::string(configDir), "-f", std::string(configPath)});
}

}  // namespace brimlox
