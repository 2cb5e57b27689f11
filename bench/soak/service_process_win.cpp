/*
 * Launches the service with the argument debug and turns its console output into counts. Standard
 * output and standard error each feed a tally of their own, so unfinished lines of the two cannot
 * run together; the queries add the two tallies up.
 */
#include "service_process_win.h"

#include <cstdio>
#include <utility>

#include "base/system_error_win.h"

namespace brimlox::soak {

namespace {

// Works on its own copy of the first map. A key in both is summed, 3 and 2 giving 5; one only in
// the second starts from 0.
std::map<std::string, long long> merged(std::map<std::string, long long> some,
                                        const std::map<std::string, long long>& more) {
    for (const auto& [key, count] : more) some[key] += count;
    return some;
}

}  // namespace

bool ServiceProcess::start(const std::string& executable) {
    // Only the start of each line is kept, so a 10 MB line costs nothing here.
    testsupport::ChildProcess::Pieces pieces;
    // Each callback shares ownership of its tally and does not refer to this object.
    pieces.output = [tally = output_](std::string_view bytes) { tally->add(bytes); };
    pieces.error = [tally = error_](std::string_view bytes) { tally->add(bytes); };
    Result<testsupport::ChildProcess> started =
        testsupport::ChildProcess::startCommandLine(std::wstring(), L"\"" + toWide(executable) + L"\" debug",
                                                    testsupport::ChildProcess::Options{}, std::move(pieces));
    if (started.failed()) {
        std::printf("cannot start %s: %s\n", executable.c_str(), started.error().message().c_str());
        return false;
    }
    child_.emplace(std::move(*started));
    return true;
}

std::map<std::string, long long> ServiceProcess::consoleByLevel() const {
    return merged(output_->byLevel(), error_->byLevel());
}

std::map<std::string, long long> ServiceProcess::consoleTroubles() const {
    return merged(output_->troubles(), error_->troubles());
}

}  // namespace brimlox::soak
