#include "install/service_commands.h"

#include <algorithm>
#include <array>

#include "base/deadline.h"
#include "base/constants.h"
#include "base/service_limits.h"
#include "base/text.h"
#include "core/command_line.h"
#include "service/service_status.h"

namespace brimlox {
namespace {

using Handle = ServiceSystem::Handle;
using Status = ServiceSystem::Status;
using std::chrono::milliseconds;

// Handles of the seam, closed through it on every way out. Declaring the
// connection before the service (and the Application key before its sub key)
// closes them in the order the system expects: the inner one first.
OwnedServiceHandle ownService(ServiceSystem& system, Handle handle) { return OwnedServiceHandle(handle, {&system}); }
OwnedKey ownKey(ServiceSystem& system, Handle handle) { return OwnedKey(handle, {&system}); }
OwnedProcess ownProcess(ServiceSystem& system, Handle handle) { return OwnedProcess(handle, {&system}); }

// Restarts after the first, second and third failure, with growing delays.
constexpr std::array<ServiceSystem::RestartAction, 3> kRestartActions{{{5000}, {10000}, {30000}}};

std::string alreadyExists() { return "service " + std::string(kServiceName) + " already exists"; }
std::string notInstalled() { return "service " + std::string(kServiceName) + " is not installed"; }

Error withPrefix(const char* prefix, const Error& cause) {
    return Error::failure(prefix + cause.message(), cause.systemCode());
}

// The event-log source is best effort: installation succeeds without it, and
// a source that exists already is left exactly as it is.
void registerEventSource(ServiceSystem& system) {
    Result<Handle> application = system.openApplicationLogKey(ServiceSystem::KeyAccess::createSubKey);
    if (application.failed()) return;
    const OwnedKey applicationKey = ownKey(system, *application);
    Result<ServiceSystem::CreatedKey> created = system.createSubKey(applicationKey.get(), kServiceName);
    if (created.failed()) return;
    const OwnedKey sourceKey = ownKey(system, created->key);
    if (created->existed) return;
    // The first value that cannot be written ends the registration; the
    // values written before it stay.
    if (system.setDwordValue(sourceKey.get(), kSourceCustomSourceValue, 1).failed()) return;
    if (system.setExpandStringValue(sourceKey.get(), kSourceMessageFileValue, kSourceMessageFile).failed()) return;
    (void)system.setDwordValue(sourceKey.get(), kSourceTypesValue, kSourceTypes);
}

void removeEventSource(ServiceSystem& system) {
    Result<Handle> application = system.openApplicationLogKey(ServiceSystem::KeyAccess::setValue);
    if (application.failed()) return;
    const OwnedKey applicationKey = ownKey(system, *application);
    system.deleteSubKey(applicationKey.get(), kServiceName);
}

}  // namespace

Error installService(ServiceSystem& system) {
    Result<std::u16string> ownPath = system.ownExecutablePath();
    if (ownPath.failed()) return ownPath.error();
    const std::string path = utf16ToUtf8(*ownPath);

    Result<Handle> manager = system.openManager();
    if (manager.failed()) return manager.error();
    const OwnedServiceHandle managerHandle = ownService(system, *manager);

    // Any failure to open means "not installed"; the cause is not looked at.
    if (Result<Handle> existing = system.openService(managerHandle.get(), kServiceName); existing.ok()) {
        const OwnedServiceHandle existingHandle = ownService(system, *existing);
        return Error::failure(alreadyExists());
    }

    const ServiceSystem::Registration registration{std::string(kServiceName), std::string(kDisplayName),
                                                   quoteArgument(path), std::string(kServiceAccount)};
    Result<Handle> created = system.createService(managerHandle.get(), registration);
    if (created.failed()) return created.error();
    const OwnedServiceHandle service = ownService(system, *created);

    // A service is never left registered without its description.
    if (Error failed = system.setDescription(service.get(), kServiceDescription); failed.failed()) {
        // The rollback is best effort: the description's failure is what the user hears.
        (void)system.deleteService(service.get());
        return failed;
    }

    if (Error refused = system.setRestartActions(service.get(), kFailureResetSeconds, kRestartActions.data(),
                                                 kRestartActions.size());
        refused.failed())
        system.printLine("Warning: Failed to set recovery options: " + refused.message());
    // The service ends itself with a failure the system can see when a
    // thread of its own fails or its stop cannot end the core; without this
    // setting the system restarts it only after a crash.
    else if (Error notSet = system.setRestartAfterFailedStop(service.get()); notSet.failed())
        system.printLine("Warning: Failed to set recovery after a failed stop: " + notSet.message());

    // Without its own time the service gets the system's default at
    // pre-shutdown; it still stops then, so this too only warns.
    if (Error refused = system.setPreshutdownTimeout(service.get(), kPreshutdownTimeout); refused.failed())
        system.printLine("Warning: Failed to set pre-shutdown time: " + refused.message());

    registerEventSource(system);
    return {};
}

namespace {

std::string stateName(std::uint32_t state) {
    switch (state) {
    case kStateStopped: return "stopped";
    case kStateStartPending: return "start pending";
    case kStateStopPending: return "stop pending";
    case kStateRunning: return "running";
    default: return "in state " + std::to_string(state);
    }
}

// A wait's length as the messages give it: whole seconds, rounded down, so
// that "after 40 s" never claims more patience than was had.
std::string wholeSeconds(MonotonicTime::duration waited) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s";
}

milliseconds timeLeft(ServiceSystem& system, MonotonicTime deadline) { return timeLeftUntil(deadline, system.now()); }

milliseconds statusPollInterval(const Status& status) {
    return std::clamp(milliseconds{status.waitHintMs / 10}, kShortestStatusPoll, kLongestStatusPoll);
}

Result<Status> queryStatus(ServiceSystem& system, Handle service) {
    Result<Status> status = system.queryStatus(service);
    if (status.failed()) return withPrefix("could not query service status: ", status.error());
    return status;
}

// Asks for the service's status, a tenth of its wait hint apart, until
// `settled` holds for it or `deadline` has passed. Returns the last status
// seen; whether it settled is the caller's to look at.
template <typename Settled>
Result<Status> pollStatus(ServiceSystem& system, Handle service, MonotonicTime deadline, Settled settled) {
    for (;;) {
        Result<Status> status = queryStatus(system, service);
        if (status.failed() || settled(*status)) return status;
        const milliseconds left = timeLeft(system, deadline);
        if (left <= milliseconds{0}) return status;
        system.pause(std::min(statusPollInterval(*status), left));
    }
}

// The process of a running service, to be waited for once the service has
// stopped: a service reports stopped a moment before its process ends, and
// until it has ended its executable cannot be replaced. Nothing to wait for
// when no process runs, or when it cannot be opened (it ended already).
OwnedProcess processToWaitFor(ServiceSystem& system, const Status& status) {
    if (status.processId == 0) return OwnedProcess();
    Result<Handle> process = system.openProcess(status.processId);
    if (process.failed()) return OwnedProcess();
    return ownProcess(system, *process);
}

// What a stop does with a refused stop request: the stop command fails, as
// the request did; removal goes on with a service that is stopped or already
// stopping, and waits for it as for any other.
enum class RefusedStop { fails, acceptedWhenStoppingOrStopped };

// Sends the stop request, then waits until the service has stopped and its
// process has ended, within kStopCommandWait of the request.
Error stopAndWait(ServiceSystem& system, Handle service, RefusedStop whenRefused) {
    const MonotonicTime askedAt = system.now();
    const MonotonicTime deadline = askedAt + kStopCommandWait;
    Result<Status> before = queryStatus(system, service);
    if (before.failed()) return before.error();
    // Opened before the request, while the id still names the service's process.
    const OwnedProcess process = processToWaitFor(system, *before);

    if (Error refused = system.stopService(service); refused.failed()) {
        if (whenRefused == RefusedStop::fails) return withPrefix("could not stop service: ", refused);
        Result<Status> now = queryStatus(system, service);
        if (now.failed()) return now.error();
        if (now->state != kStateStopped && now->state != kStateStopPending)
            return withPrefix("could not stop service: ", refused);
    }

    const auto stopped = [](const Status& status) { return status.state == kStateStopped; };
    Result<Status> last = pollStatus(system, service, deadline, stopped);
    if (last.failed()) return last.error();
    if (!stopped(*last))
        return Error::failure("still " + stateName(last->state) + " after " + wholeSeconds(system.now() - askedAt));
    if (process && !system.waitForProcessEnd(process.get(), timeLeft(system, deadline)))
        return Error::failure("the service stopped, but its process still runs after " +
                              wholeSeconds(system.now() - askedAt));
    return {};
}

// Sends the start request, then waits within kStartCommandWait for running,
// or for the service to stop instead.
Error startAndWait(ServiceSystem& system, Handle service) {
    const MonotonicTime askedAt = system.now();
    if (Error refused = system.startService(service); refused.failed())
        return withPrefix("could not start service: ", refused);

    const auto settled = [](const Status& status) {
        return status.state == kStateRunning || status.state == kStateStopped;
    };
    Result<Status> last = pollStatus(system, service, askedAt + kStartCommandWait, settled);
    if (last.failed()) return last.error();
    if (last->state == kStateStopped) {
        std::string message = "the service stopped while starting";
        if (last->win32ExitCode == kServiceSpecificError)
            message += " (service-specific exit code " + std::to_string(last->serviceExitCode) + ")";
        else if (last->win32ExitCode != 0)
            message += " (exit code " + std::to_string(last->win32ExitCode) + ")";
        return Error::failure(message);
    }
    if (last->state != kStateRunning)
        return Error::failure("still " + stateName(last->state) + " after " + wholeSeconds(system.now() - askedAt));
    return {};
}

// A deleted service stays known while any handle to it is open, ours
// included; the caller has closed its own. Each look opens a handle and
// closes it at once.
Error waitUntilForgotten(ServiceSystem& system, Handle manager) {
    const MonotonicTime deletedAt = system.now();
    const MonotonicTime deadline = deletedAt + kDeletionWait;
    for (;;) {
        Result<Handle> stillThere = system.openService(manager, kServiceName);
        if (stillThere.failed()) {
            if (stillThere.error().systemCode() == kErrorServiceDoesNotExist) return {};
            return withPrefix("could not access service: ", stillThere.error());
        }
        {
            // Only a look: a handle kept open would itself keep the service known.
            const OwnedServiceHandle look = ownService(system, *stillThere);
        }
        const milliseconds left = timeLeft(system, deadline);
        if (left <= milliseconds{0})
            return Error::failure("the service was deleted, but the service manager still knows it after " +
                                  wholeSeconds(system.now() - deletedAt));
        system.pause(std::min(kShortestStatusPoll, left));
    }
}

// Start and stop: connect, open the installed service, then the request and
// its wait. A refused connection is returned as it is; only the open and the
// request get their prefixes. The service handle is closed before the
// connection.
template <typename Action>
Error actOnService(ServiceSystem& system, Action action) {
    Result<Handle> manager = system.openManager();
    if (manager.failed()) return manager.error();
    const OwnedServiceHandle managerHandle = ownService(system, *manager);

    Result<Handle> opened = system.openService(managerHandle.get(), kServiceName);
    if (opened.failed()) return withPrefix("could not access service: ", opened.error());
    const OwnedServiceHandle service = ownService(system, *opened);
    return action(service.get());
}

}  // namespace

Error uninstallService(ServiceSystem& system) {
    Result<Handle> manager = system.openManager();
    if (manager.failed()) return manager.error();
    const OwnedServiceHandle managerHandle = ownService(system, *manager);

    Result<Handle> opened = system.openService(managerHandle.get(), kServiceName);
    if (opened.failed()) return Error::failure(notInstalled());
    OwnedServiceHandle service = ownService(system, *opened);

    if (Error failed = stopAndWait(system, service.get(), RefusedStop::acceptedWhenStoppingOrStopped); failed.failed())
        return failed;
    // A service marked for deletion already (an earlier removal that did not
    // see it go) only has to be waited for.
    if (Error failed = system.deleteService(service.get());
        failed.failed() && failed.systemCode() != kErrorServiceMarkedForDelete)
        return failed;
    service.reset();
    if (Error failed = waitUntilForgotten(system, managerHandle.get()); failed.failed()) return failed;
    // Only now: the service's last records need the source to show their text.
    removeEventSource(system);
    return {};
}

Error startService(ServiceSystem& system) {
    return actOnService(system, [&](Handle service) { return startAndWait(system, service); });
}

Error stopService(ServiceSystem& system) {
    return actOnService(system, [&](Handle service) { return stopAndWait(system, service, RefusedStop::fails); });
}

}  // namespace brimlox
