#pragma once

#include <string>

namespace brimlox {

// What every command produces. The connection copies it member by member into
// the response: data is raw JSON text (may be empty), error is empty on success.
struct CommandResult {
    bool success = false;
    std::string data;
    std::string error;

    static CommandResult succeeded(std::string data) { return {true, std::move(data), {}}; }
    static CommandResult failed(std::string error) { return {false, {}, std::move(error)}; }
};

}  // namespace brimlox
