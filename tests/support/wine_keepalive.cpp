// Holds a Wine session open for a whole test run. Wine ends its background
// processes (and every service) once no user process is left, and restarting
// them from inside a test would tie their output pipes to that test's output.
//
// Started as the session's first process, it writes "ready" on standard
// output once it runs: Wine has started the session's service manager by
// then, from this process and with its environment and standard error.
#include <windows.h>

int main() {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, nullptr);
    ::Sleep(INFINITE);
    return 0;
}
