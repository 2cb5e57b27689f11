#include "install/service_commands.h"

#include <array>

#include "base/constants.h"
#include "base/text.h"
#include "core/command_line.h"

namespace brimlox {
namespace {

using Handle = ServiceSystem::Handle;

// Handles of the seam, closed through it on every way out. Declaring the
// connection before the service (and the Application key before its sub key)
// closes them in the order the system expects: the inner one first.
OwnedServiceHandle ownService(ServiceSystem& system, Handle handle) { return OwnedServiceHandle(handle, {&system}); }
OwnedKey ownKey(ServiceSystem& system, Handle handle) { return OwnedKey(handle, {&system}); }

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

    registerEventSource(system);
    return {};
}

Error uninstallService(ServiceSystem& system) {
    Result<Handle> manager = system.openManager();
    if (manager.failed()) return manager.error();
    const OwnedServiceHandle managerHandle = ownService(system, *manager);

    Result<Handle> opened = system.openService(managerHandle.get(), kServiceName);
    if (opened.failed()) return Error::failure(notInstalled());
    const OwnedServiceHandle service = ownService(system, *opened);

    // Whether the service was running or not, and whether it took the request,
    // the pause is the only wait for it to stop.
    (void)system.stopService(service.get());
    system.pause(kRemovalPause);

    if (Error failed = system.deleteService(service.get()); failed.failed()) return failed;
    removeEventSource(system);
    return {};
}

namespace {

// Start and stop: connect, open the installed service, send one request. A
// refused connection is returned as it is; only the open and the request
// get their prefixes. The service handle is closed before the connection.
Error requestOfService(ServiceSystem& system, Error (ServiceSystem::*request)(Handle), const char* refusedPrefix) {
    Result<Handle> manager = system.openManager();
    if (manager.failed()) return manager.error();
    const OwnedServiceHandle managerHandle = ownService(system, *manager);

    Result<Handle> opened = system.openService(managerHandle.get(), kServiceName);
    if (opened.failed()) return withPrefix("could not access service: ", opened.error());
    const OwnedServiceHandle service = ownService(system, *opened);

    if (Error failed = (system.*request)(service.get()); failed.failed()) return withPrefix(refusedPrefix, failed);
    return {};
}

}  // namespace

Error startService(ServiceSystem& system) {
    return requestOfService(system, &ServiceSystem::startService, "could not start service: ");
}

Error stopService(ServiceSystem& system) {
    return requestOfService(system, &ServiceSystem::stopService, "could not stop service: ");
}

}  // namespace brimlox
