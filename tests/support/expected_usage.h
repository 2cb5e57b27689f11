#pragma once

#include <string>

namespace brimlox::testsupport {

// The usage text exactly as a user must see it, written out here rather than
// built from the product's constants, so that a changed constant shows.
inline const std::string kExpectedUsage =
    "Brimlox TUN Service v1.0.0\n"
    "\n"
    "Usage: brimlox-tun-service.exe <command>\n"
    "\n"
    "Commands:\n"
    "  install    Install the Windows service\n"
    "  uninstall  Uninstall the Windows service\n"
    "  start      Start the installed service\n"
    "  stop       Stop the running service\n"
    "  debug      Run in debug mode (interactive)\n"
    "  help       Show this help message\n"
    "\n"
    "The service listens on named pipe: \\\\.\\pipe\\brimlox-tun-service\n";

}  // namespace brimlox::testsupport
