/*
 * Formats status reports and control requests as braced decimal text; a request carries its status
 * as a nested group, formatted first.
 */
#include "service/service_status.h"

#include <initializer_list>

namespace brimlox {
namespace {

// "{a b c}" from fields already in text form.
std::string braced(std::initializer_list<std::string> fields) {
    std::string out = "{";
    for (const std::string& field : fields) {
        // The size passes 1 only once a field is in, so no blank follows the opening brace.
        if (out.size() > 1) out += ' ';
        out += field;
    }
    out += '}';
    return out;
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string formatStatusReport(const StatusReport& report) {
    // The field order is part of the log format; a default report gives "{1 0 0 0 0 0 0}".
    return braced({decimal(report.state), decimal(report.acceptedControls), decimal(report.checkPoint),
                   decimal(report.waitHint), decimal(report.processId), decimal(report.win32ExitCode),
                   decimal(report.serviceExitCode)});
}

std::string formatControlRequest(const ControlRequest& request) {
    return braced({decimal(request.code), decimal(request.eventType), decimal(request.eventData),
                   formatStatusReport(request.currentStatus), decimal(request.context)});
}

}  // namespace brimlox
