// Holds a Wine session open for a whole test run. Wine ends its background
// processes (and every service) once no user process is left, and restarting
// them from inside a test would tie their output pipes to that test's output.
#include <windows.h>

int main() {
    ::Sleep(INFINITE);
    return 0;
}
