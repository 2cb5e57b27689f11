#include "client/client_request.h"

#include "base/constants.h"

namespace brimlox {

namespace {

std::string commandLine(std::string_view command, std::int64_t nowSeconds) {
    return R"({"command":")" + std::string(command) + R"(","timestamp":)" + std::to_string(nowSeconds) + "}";
}

std::string startLine(const std::string& binary, const std::string& configDir, const std::string& configFile,
                      std::int64_t nowSeconds) {
    return R"({"command":"start_clash","payload":{"binary_path":)" + jsonQuoted(binary) +
           R"(,"config_dir":)" + jsonQuoted(configDir) + R"(,"config_path":)" + jsonQuoted(configFile) +
           R"(},"timestamp":)" + std::to_string(nowSeconds) + "}";
}

Error usageError(std::string what) { return Error::failure(std::move(what)); }

}  // namespace

std::string clientUsage() {
    return "Usage: brimlox-tun-client.exe [--pipe <path>] <command>\n"
           "\n"
           "Commands:\n"
           "  version                                    get_version\n"
           "  status                                     get_status\n"
           "  start <binary> <config-dir> <config-file>  start_clash\n"
           "  stop                                       stop_clash\n"
           "  send <raw line>                            send the line as it is\n"
           "\n"
           "Exit status: 0 when the response reports success, 1 when it reports failure,\n"
           "2 when the pipe cannot be reached or the command line is wrong.\n";
}

Result<ClientInvocation> parseClientArguments(const std::vector<std::string>& args, std::int64_t nowSeconds) {
    ClientInvocation invocation{std::string(pipeName), {}};
    std::size_t next = 0;
    if (next < args.size() && args[next] == "--pipe") {
        if (next + 1 >= args.size()) return usageError("--pipe needs a path");
        invocation.pipePath = args[next + 1];
        next += 2;
    }
    if (next >= args.size()) return usageError("No command given");
    const std::string& command = args[next];
    const std::size_t operands = args.size() - next - 1;
    auto expect = [&](std::size_t count) -> Error {
        if (operands == count) return {};
        return usageError("'" + command + "' takes " + std::to_string(count) + " argument(s), got " +
                          std::to_string(operands));
    };
    Error wrongCount;
    if (command == "version") {
        if (!(wrongCount = expect(0))) invocation.requestLine = commandLine("get_version", nowSeconds);
    } else if (command == "status") {
        if (!(wrongCount = expect(0))) invocation.requestLine = commandLine("get_status", nowSeconds);
    } else if (command == "stop") {
        if (!(wrongCount = expect(0))) invocation.requestLine = commandLine("stop_clash", nowSeconds);
    } else if (command == "start") {
        if (!(wrongCount = expect(3)))
            invocation.requestLine = startLine(args[next + 1], args[next + 2], args[next + 3], nowSeconds);
    } else if (command == "send") {
        if (!(wrongCount = expect(1))) invocation.requestLine = args[next + 1];
    } else {
        return usageError("Unknown command '" + command + "'");
    }
    if (wrongCount) return wrongCount;
    return invocation;
}

std::string jsonQuoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

int exitStatusForResponse(std::string_view responseLine) {
    // The server writes compact JSON with "success" always first.
    return responseLine.starts_with(R"({"success":true)") ? 0 : 1;
}

}  // namespace brimlox
