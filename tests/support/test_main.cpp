#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "core/console_interrupt_win.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // A test that stops a core through the real platform starts this program
    // as its Ctrl+C helper.
    if (const auto helperExit = brimlox::runAsConsoleInterruptHelper()) return static_cast<int>(*helperExit);
    // No error dialog may ever wait for a click during a test run; this also
    // keeps Wine quiet.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
