#pragma once

#include <windows.h>

#include <atomic>
#include <string>

namespace brimlox::testsupport {

// A pipe name no other test program or test case uses, so that tests can run
// side by side without meeting each other's servers.
inline std::string uniqueTestPipeName(const char* purpose) {
    static std::atomic<int> counter{0};
    return R"(\\.\pipe\brimlox-test-)" + std::string(purpose) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(counter++);
}

}  // namespace brimlox::testsupport
