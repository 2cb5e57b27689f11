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

// The client's usage text, written out the same way.
inline const std::string kExpectedClientUsage =
    "Usage: brimlox-tun-client.exe [--pipe <path>] [--debug-server] <command>\n"
    "\n"
    "Options:\n"
    "  --pipe <path>      the pipe to open (default \\\\.\\pipe\\brimlox-tun-service)\n"
    "  --debug-server     talk to a server run by this user (brimlox-tun-service.exe debug)\n"
    "                     instead of the installed service\n"
    "  --help, -h         print this text\n"
    "  --version          print this client's own version\n"
    "\n"
    "Commands:\n"
    "  version                                    get_version\n"
    "  status [--json]                            the service's state (from the service manager)\n"
    "                                             and the core's (get_status: running, PID,\n"
    "                                             uptime, how the last core ended); --json\n"
    "                                             prints one JSON object for scripts\n"
    "  start <binary> <config-dir> <config-file>  start_clash\n"
    "  stop                                       stop_clash\n"
    "  send <raw line>                            send the line as it is\n"
    "  send -                                     send one line read from standard input\n"
    "                                             (at most 1,048,576 bytes)\n"
    "  log [-n N | --all] [--follow]              get_log: print the newest 50 lines the service\n"
    "                                             keeps (-n N: the newest N, --all: all of them);\n"
    "                                             --follow then prints each new one until\n"
    "                                             interrupted\n"
    "  help                                       print this text\n"
    "\n"
    "Control characters in the core's text are shown escaped (\\r, \\x1b, ...).\n"
    "\n"
    "Exit status: 0 when the response reports success, 1 when it reports failure,\n"
    "2 when the pipe cannot be reached, its server is not the one expected (nothing is\n"
    "sent then), or the command line is wrong.\n";

}  // namespace brimlox::testsupport
