#include "service_process_win.h"

#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/system_error_win.h"

namespace brimlox::soak {

bool ServiceProcess::start(const std::string& executable) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueHandle readEnd;
    UniqueHandle writeEnd;
    if (!::CreatePipe(readEnd.put(), writeEnd.put(), &inheritable, 1 << 20)) return false;
    ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    std::wstring commandLine = L"\"" + toWide(executable) + L"\" debug";
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &info)) {
        std::printf("cannot start %s: %s\n", executable.c_str(), lastSystemError().message().c_str());
        return false;
    }
    process_.reset(info.hProcess);
    UniqueHandle thread(info.hThread);
    processId_ = info.dwProcessId;
    writeEnd.reset();
    auto tally = tally_;
    reader_ = std::thread([tally, pipe = std::move(readEnd)] {
        // Large reads: the service holds its console while a long line
        // goes out, so a slow reader here would slow the service.
        std::vector<char> chunk(1 << 20);
        DWORD got = 0;
        while (::ReadFile(pipe.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0)
            tally->add(std::string_view(chunk.data(), got));
    });
    return true;
}
}  // namespace brimlox::soak
