#pragma once

// What Wine shows of the event records a process writes. Wine's event log
// keeps nothing, but its ReportEventW prints each insertion string on the
// debug channel "eventlog", one line per record:
//
//   <pid>:<tid>:<class>:eventlog:ReportEventW L"<text>"
//
// with class "trace" for information, "warn" for a warning and "err" for an
// error record. A service inherits the debug settings and the standard error
// of Wine's service manager, that is, of the first process of the Wine
// session; the test command starts its session with this channel on and its
// standard error in a file, and names that file in BRIMLOX_WINE_EVENTS_LOG.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "support/under_wine_win.h"
#include "support/win_test_files.h"

namespace brimlox::testsupport {

// Wine prints an insertion string's text escaped: printable ASCII as it is,
// '"' and '\' behind a backslash, CR, LF and TAB as \r \n \t, and every other
// UTF-16 unit as a backslash and four lower-case hex digits (U+2400 as \2400).
inline std::string wineEscaped(std::u16string_view text) {
    std::string out;
    for (const char16_t unit : text) {
        switch (unit) {
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        case u'\r': out += "\\r"; break;
        case u'\n': out += "\\n"; break;
        case u'\t': out += "\\t"; break;
        default:
            if (unit >= 0x20 && unit <= 0x7e) {
                out += static_cast<char>(unit);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\%04x", static_cast<unsigned>(unit));
                out += escape;
            }
        }
    }
    return out;
}

// Wine stops printing a text at the first escape that reaches this many
// bytes, and marks the line with "..." when units were left (a text exactly
// one unit longer loses its last unit without the mark). A shorter text is
// always printed whole.
inline constexpr std::size_t kWineShownBytes = 289;

struct ShownRecord {
    std::string type;     // "trace", "warn" or "err"
    std::string text;     // escaped, as Wine printed it
    bool marked = false;  // "..." followed: Wine printed only the start

    // Whether this is what Wine prints for a record whose escaped text is
    // `escaped`: all of it, or, for a long text, a start of it as long as
    // Wine prints.
    bool shows(const std::string& escaped) const {
        if (!marked && text.size() < kWineShownBytes) return text == escaped;
        return text.size() >= kWineShownBytes && escaped.starts_with(text);
    }
};

inline std::string describe(const std::vector<ShownRecord>& records) {
    std::string out;
    for (const ShownRecord& record : records)
        out += record.type + " L\"" + record.text + (record.marked ? "\"...\n" : "\"\n");
    return out;
}

// The file of the eventlog channel in this test run.
class WineEventChannel {
public:
    // The channel's file, or nothing, with the reason in `whyNot`, when this
    // run does not record the channel.
    static std::optional<WineEventChannel> find(std::string& whyNot) {
        if (!runningUnderWine()) {
            whyNot = "only Wine prints event records on a debug channel; on Windows service_win_test reads them back";
            return std::nullopt;
        }
        wchar_t value[32768];
        const DWORD length = ::GetEnvironmentVariableW(L"BRIMLOX_WINE_EVENTS_LOG", value, 32768);
        if (length == 0 || length >= 32768) {
            whyNot =
                "Wine's eventlog channel is not recorded in this run: scripts/test.sh windows starts the Wine "
                "session with it and names its file in BRIMLOX_WINE_EVENTS_LOG";
            return std::nullopt;
        }
        const std::wstring path = toWide(windowsPathOfBuildFile(fromWide(std::wstring_view(value, length))));
        if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            whyNot = "BRIMLOX_WINE_EVENTS_LOG names no file: " + fromWide(path);
            return std::nullopt;
        }
        return WineEventChannel(path);
    }

    // Where the channel's file ends now: records() from here on show only
    // what was written later.
    std::size_t end() const { return readWholeFile(path_).value_or(std::string()).size(); }

    // The records that process `pid` wrote after `from`, in the order Wine
    // printed them.
    std::vector<ShownRecord> records(DWORD pid, std::size_t from) const {
        const std::string contents = readWholeFile(path_).value_or(std::string());
        std::vector<ShownRecord> records;
        std::size_t begin = std::min(from, contents.size());
        for (std::size_t lineFeed; (lineFeed = contents.find('\n', begin)) != std::string::npos; begin = lineFeed + 1) {
            if (std::optional<ShownRecord> record =
                    parse(std::string_view(contents).substr(begin, lineFeed - begin), pid))
                records.push_back(std::move(*record));
        }
        return records;
    }

private:
    explicit WineEventChannel(std::wstring path) : path_(std::move(path)) {}

    // One line "<pid>:<tid>:<class>:eventlog:ReportEventW L"<text>"[...]" of
    // process `pid`; any other line gives nothing.
    static std::optional<ShownRecord> parse(std::string_view line, DWORD pid) {
        const std::size_t pidEnd = line.find(':');
        if (pidEnd == std::string_view::npos) return std::nullopt;
        unsigned long linePid = 0;
        if (std::sscanf(std::string(line.substr(0, pidEnd)).c_str(), "%lx", &linePid) != 1 || linePid != pid)
            return std::nullopt;
        const std::size_t tidEnd = line.find(':', pidEnd + 1);
        if (tidEnd == std::string_view::npos) return std::nullopt;
        const std::size_t typeEnd = line.find(':', tidEnd + 1);
        if (typeEnd == std::string_view::npos) return std::nullopt;
        constexpr std::string_view kCall = ":eventlog:ReportEventW L\"";
        if (line.substr(typeEnd, kCall.size()) != kCall) return std::nullopt;

        ShownRecord record;
        record.type = std::string(line.substr(tidEnd + 1, typeEnd - tidEnd - 1));
        std::string_view text = line.substr(typeEnd + kCall.size());
        record.marked = text.ends_with("\"...");
        if (record.marked) {
            text.remove_suffix(4);
        } else if (text.ends_with('"')) {
            text.remove_suffix(1);
        } else {
            return std::nullopt;
        }
        record.text = std::string(text);
        return record;
    }

    std::wstring path_;
};

}  // namespace brimlox::testsupport
