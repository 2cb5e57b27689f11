#include "service/service_status.h"

namespace brimlox {
namespace {

void appendField(std::string& out, std::uint64_t value) {
    if (out.size() > 1) out += ' ';
    out += std::to_string(value);
}

void appendGroup(std::string& out, const std::string& group) {
    if (out.size() > 1) out += ' ';
    out += group;
}

}  // namespace

std::string formatStatusReport(const StatusReport& report) {
    std::string out = "{";
    appendField(out, report.state);
    appendField(out, report.acceptedControls);
    appendField(out, report.checkPoint);
    appendField(out, report.waitHint);
    appendField(out, report.processId);
    appendField(out, report.win32ExitCode);
    appendField(out, report.serviceExitCode);
    out += '}';
    return out;
}

std::string formatControlRequest(const ControlRequest& request) {
    std::string out = "{";
    appendField(out, request.code);
    appendField(out, request.eventType);
    appendField(out, request.eventData);
    appendGroup(out, formatStatusReport(request.currentStatus));
    appendField(out, request.context);
    out += '}';
    return out;
}

}  // namespace brimlox
