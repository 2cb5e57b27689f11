#pragma once

// Where the soak's cores come from: a private copy of the test core and the
// scripts of the four kinds of core it cycles.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/system_error_win.h"
#include "base/text.h"
#include "soak_common.h"
#include "support/win_test_files.h"

namespace brimlox::soak {

// A private copy of the test core, so that leftovers are found by an image
// name nobody else uses, and the scripts of the four kinds of core.
struct CoreKind {
    const char* name;
    std::string script;
    std::chrono::milliseconds runFor;  // between the start's answer and the stop
};

class Scene {
public:
    bool prepare(const std::string& testCore) {
        dir_ = testsupport::temporaryDirectory() + "\\brimlox-soak-" + std::to_string(::GetCurrentProcessId());
        ::CreateDirectoryW(toWide(dir_).c_str(), nullptr);
        if (!::CopyFileW(toWide(testCore).c_str(), toWide(core()).c_str(), FALSE)) {
            std::printf("cannot copy the test core to %s: %s\n", core().c_str(), lastSystemError().message().c_str());
            return false;
        }
        for (const CoreKind& kind : kinds())
            if (!testsupport::writeWholeFile(script(kind), kind.script)) return false;
        return true;
    }
    ~Scene() {
        for (const CoreKind& kind : kinds()) ::DeleteFileW(toWide(script(kind)).c_str());
        ::DeleteFileW(toWide(core()).c_str());
        ::RemoveDirectoryW(toWide(dir_).c_str());
    }
    static const std::vector<CoreKind>& kinds() {
        static const std::vector<CoreKind> all{
            {"cooperative", "out soak core: cooperative\nctrl-c-exit 0 soak core: leaving on Ctrl+C\nwait-forever\n",
             1500ms},
            {"stubborn", "out soak core: stubborn\nctrl-c-ignore\nwait-forever\n", 1500ms},
            {"10 MB line", "outrepeat 10485760 x\nout soak core: after the long line\nwait-forever\n", 4000ms},
            {"children", "spawn-child\nspawn-child\nout soak core: two children\nwait-forever\n", 1500ms},
        };
        return all;
    }
    std::string core() const { return dir_ + "\\" + kCoreImage; }
    const std::string& dir() const { return dir_; }
    std::string script(const CoreKind& kind) const {
        std::string name = kind.name;
        std::replace(name.begin(), name.end(), ' ', '-');
        return dir_ + "\\" + name + ".txt";
    }

private:
    std::string dir_;
};

}  // namespace brimlox::soak
