// A Windows program whose main thread ends while another stays blocked, as
// when Wine ends the main thread for a fault of its own. Windows keeps such a
// process alive for as long as any thread runs; the Wine runner must see it
// and end it.
#include <windows.h>

int wmain() {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "started\n", 8, &written, nullptr);
    HANDLE blocked = ::CreateThread(
        nullptr, 0, [](void*) -> DWORD { return ::SleepEx(INFINITE, FALSE); }, nullptr, 0, nullptr);
    if (blocked == nullptr) return 1;
    ::ExitThread(0);
}
