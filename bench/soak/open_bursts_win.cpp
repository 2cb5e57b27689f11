// Bursts of simultaneous single opens, as clients that never wait for an instance make them.
#include "load.h"

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"

namespace brimlox::soak {

// Opens the pipe from `clients` threads at the same moment, each once with a
// plain CreateFileW and no WaitNamedPipeW, as many clients do.
void burst(Load& load) {
    const int busyBefore = load.burstBusy.load();
    const std::wstring path = toWide(load.pipe);
    UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> ready{0};
    std::vector<std::thread> openers;
    for (int c = 0; c < kBurstClients; ++c) {
        openers.emplace_back([&] {
            ready.fetch_add(1);
            ::WaitForSingleObject(go.get(), INFINITE);
            UniqueFileHandle opened(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_OVERLAPPED, nullptr));
            if (opened) return;
            if (::GetLastError() == ERROR_PIPE_BUSY)
                load.burstBusy.fetch_add(1);
            else
                load.burstOtherFailures.fetch_add(1);
        });
    }
    while (ready.load() < kBurstClients) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // every opener waiting on the event
    ::SetEvent(go.get());
    for (std::thread& opener : openers) opener.join();
    load.bursts.fetch_add(1);
    load.busyPerBurst += " " + std::to_string(load.burstBusy.load() - busyBefore);
}

void bursts(Load& load) {
    while (!load.over.load()) {
        burst(load);
        load.pause(kBurstInterval);
    }
}

}  // namespace brimlox::soak
