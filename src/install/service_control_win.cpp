/*
 * Gives each of the four commands without parameters a Win32ServiceSystem of its own, which lives
 * until the shared overload has returned its Error.
 */
#include "install/service_control.h"

#include "install/service_commands.h"
#include "install/service_system_win.h"

namespace brimlox {

Error installService() {
    Win32ServiceSystem system;
    return installService(system);
}

Error uninstallService() {
    Win32ServiceSystem system;
    return uninstallService(system);
}

Error startService() {
    Win32ServiceSystem system;
    return startService(system);
}

Error stopService() {
    Win32ServiceSystem system;
    return stopService(system);
}

}  // namespace brimlox
