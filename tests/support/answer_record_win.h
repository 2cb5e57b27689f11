#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/system_error_win.h"
#include "base/text.h"
#include "base/unique_handle_win.h"
#include "base/write_all_win.h"
#include "protocol/json.h"
#include "support/child_process_win.h"

namespace brimlox::testsupport {

// Keeps an answer of the service that a system test received, with the
// request line it answers (empty when not known), for the check of every
// answer against the protocol's schema (tests/protocol/check_answers.py).
// Each thread of a test process appends to a file of its own in the folder
// that BRIMLOX_ANSWERS_DIR names (as CTest gives it, a Linux path): appends
// of several threads to one file can interleave under Wine, which moves to
// the end and writes in two steps. Without the variable nothing is kept. One
// line per answer:
//   {"request":"<request line>","answer":"<answer line>"}
// The file is opened for each line, so that nothing is held between answers.
inline void recordAnswer(std::string_view request, std::string_view answer) {
    const char* folder = std::getenv("BRIMLOX_ANSWERS_DIR");
    if (folder == nullptr || *folder == '\0') return;
    const std::string path = toWindowsPath(folder) + "\\answers-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetCurrentThreadId()) + ".jsonl";
    std::string line = "{";
    json::appendString(line, "request");
    line.push_back(':');
    json::appendString(line, request);
    line.push_back(',');
    json::appendString(line, "answer");
    line.push_back(':');
    json::appendString(line, answer);
    line += "}\n";
    UniqueFileHandle file(::CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) (void)writeAll(file.get(), line);
}

}  // namespace brimlox::testsupport
