/*
 * Hands each call, arguments unchanged, to one platform object held by reference and returns that
 * object's answer, so results and errors are the inner platform's own. The wrapper keeps no other
 * state. Overrides in a derived class affect only calls made through the wrapper: the inner object
 * doesn't know of it, so its own internal calls don't come back here.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_platform_win.h"

namespace brimlox::testsupport {

// The Win32 platform, every call passed on as it is. A test's platform that
// changes or watches a few calls derives from this and overrides only those.
class ForwardingCorePlatform : public CorePlatform {
public:
    // The inner platform is borrowed, not owned, and must outlive this object.
    explicit ForwardingCorePlatform(WindowsCorePlatform& inner = windowsCorePlatform()) : inner_(inner) {}

    // The launch comes straight from the inner platform, so later calls on it bypass this class;
    // to watch them, an override must return a CoreLaunch of its own.
    std::unique_ptr<CoreLaunch> newLaunch() override { return inner_.newLaunch(); }
    ToolRun runTool(std::string_view program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds timeLimit) override {
        return inner_.runTool(program, arguments, timeLimit);
    }
    FileStatus fileStatus(const std::string& path) override { return inner_.fileStatus(path); }
    Result<std::string> fullPath(const std::string& path) override { return inner_.fullPath(path); }
    Result<std::string> resolvedPath(const std::string& fullPath) override { return inner_.resolvedPath(fullPath); }
    Result<std::unique_ptr<HeldPath>> holdPath(const std::string& fullPath, ObjectKind kind) override {
        return inner_.holdPath(fullPath, kind);
    }
    Result<std::vector<NamedProcess>> processesNamed(const std::string& imageName) override {
        return inner_.processesNamed(imageName);
    }
    bool isOnNetworkDrive(const std::string& fullPath) override { return inner_.isOnNetworkDrive(fullPath); }
    std::string windowsFolder() override { return inner_.windowsFolder(); }
    bool sameName(std::string_view a, std::string_view b) override { return inner_.sameName(a, b); }
    Result<std::string> readWholeFile(const std::string& path) override { return inner_.readWholeFile(path); }
    Error writeWholeFile(const std::string& path, std::string_view bytes) override {
        return inner_.writeWholeFile(path, bytes);
    }
    Error moveFileNoReplace(const std::string& from, const std::string& to) override {
        return inner_.moveFileNoReplace(from, to);
    }
    Error removeFile(const std::string& path) override { return inner_.removeFile(path); }
    Result<ObjectSecurity> objectSecurity(const std::string& path) override { return inner_.objectSecurity(path); }
    bool isArm64Machine() override { return inner_.isArm64Machine(); }
    std::string accountName(const std::string& sid) override { return inner_.accountName(sid); }
    std::vector<std::string> serviceEnvironment() override { return inner_.serviceEnvironment(); }
    std::int64_t serviceProcessId() override { return inner_.serviceProcessId(); }
    std::string serviceImageName() override { return inner_.serviceImageName(); }
    // Passes on a reference, not a copy, so an override must return a decoder that outlives the
    // call.
    const OemTextDecoder& oemTextDecoder() override { return inner_.oemTextDecoder(); }
    void pause(std::chrono::milliseconds duration) override { inner_.pause(duration); }
    // The task is taken by value and moved on, so an override that wants to wrap it must do so
    // before forwarding.
    Result<std::unique_ptr<CoreThread>> startThread(std::function<void()> task) override {
        return inner_.startThread(std::move(task));
    }

protected:
    // Open to derived classes so that an override can still make the real call.
    WindowsCorePlatform& inner_;
};

}  // namespace brimlox::testsupport
