// Whom the client accepts at the far end of the pipe, against a made-up
// system: which process serves the pipe, what the service manager reports for
// the service, which user each process runs as, where its image lives.
#include "client/server_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace brimlox {
namespace {

// These ids are the keys that tie a FakeSystem together: the pipe server's id, looked up in users
// and images, gives the account and the path that a refusal quotes. They differ so that each
// expected message shows which process was meant.
constexpr std::uint32_t kService = 640;
constexpr std::uint32_t kSquatter = 4242;
constexpr std::uint32_t kDebugServer = 5150;

// The expected refusals quote only the text given here; the number 5 appears in none of them.
Error unreadable(const char* why) { return Error::failure(why, 5); }

// A system of three processes: the service (LocalSystem), a squatter and a
// debug-mode server (both of the client's own user).
struct FakeSystem final : PipeServerFacts {
    // By default the pipe's server and the service are the same process, 640, so an untouched
    // system passes the InstalledService check. Cases change only what they need.
    Result<std::uint32_t> pipeServer = kService;
    // An id of 0 stands for a service that is not running, as the refusals expected for such cases
    // say.
    Result<std::uint32_t> service = kService;
    std::string clientUser = "S-1-5-21-7-1001";
    // The values are Results so that a case can swap an account for a read error. Process 640 has
    // another account than clientUser, which is why the untouched system is refused under
    // SameUser.
    std::map<std::uint32_t, Result<std::string>> users{
        {kService, std::string("S-1-5-18")},
        {kSquatter, std::string("S-1-5-21-7-1001")},
        {kDebugServer, std::string("S-1-5-21-7-1001")},
    };
    std::map<std::uint32_t, Result<std::string>> images{
        {kService, std::string(R"(C:\Program Files\Brimlox\brimlox-tun-service.exe)")},
        {kSquatter, std::string(R"(C:\Users\me\Downloads\squat.exe)")},
        {kDebugServer, std::string(R"(C:\dev\brimlox-tun-service.exe)")},
    };

    Result<std::uint32_t> pipeServerProcessId() override { return pipeServer; }
    Result<std::uint32_t> serviceProcessId() override { return service; }
    // An unknown process or an unreadable account comes back as an error, not as false, because
    // the two lead to different refusals. With the defaults, 4242 gives true and 640 gives false.
    Result<bool> runsAsClientUser(std::uint32_t processId) override {
        const auto found = users.find(processId);
        if (found == users.end()) return unreadable("no such process");
        if (found->second.failed()) return found->second.error();
        return *found->second == clientUser;
    }
    // A stored error is handed on as it is, so a case can make the path of a known process
    // unreadable.
    Result<std::string> imagePath(std::uint32_t processId) override {
        const auto found = images.find(processId);
        if (found == images.end()) return unreadable("no such process");
        return found->second;
    }
};

// The arrange member is a plain function pointer, so the lambdas in the table cannot capture
// anything; all they change is the system passed in.
struct Case {
    const char* name;
    ExpectedServer expected;
    void (*arrange)(FakeSystem&);
    std::string refusal;  // empty: accepted
};

const Case kCases[] = {
    {"the service serves its pipe", ExpectedServer::InstalledService, [](FakeSystem&) {}, ""},
    {"the service is stopped and another process took the name", ExpectedServer::InstalledService,
     [](FakeSystem& s) {
         s.pipeServer = kSquatter;
         s.service = 0u;
     },
     R"(refused its server, process 4242 (C:\Users\me\Downloads\squat.exe): it is not the service )"
     R"(brimlox_tun_service, which is not running; nothing was sent)"},
    {"the service runs but another process serves this connection", ExpectedServer::InstalledService,
     [](FakeSystem& s) { s.pipeServer = kSquatter; },
     R"(refused its server, process 4242 (C:\Users\me\Downloads\squat.exe): the service brimlox_tun_service )"
     R"(runs as process 640; nothing was sent)"},
    {"a server of the client's own user is not the service", ExpectedServer::InstalledService,
     [](FakeSystem& s) {
         // Process 5150 has the client's own account and an image with the service's file name,
         // yet neither is enough when the installed service is expected.
         s.pipeServer = kDebugServer;
         s.service = 0u;
     },
     R"(refused its server, process 5150 (C:\dev\brimlox-tun-service.exe): it is not the service )"
     R"(brimlox_tun_service, which is not running; nothing was sent)"},
    {"the service manager cannot be asked", ExpectedServer::InstalledService,
     [](FakeSystem& s) {
         s.pipeServer = kSquatter;
         s.service = unreadable("The specified service does not exist as an installed service.");
     },
     R"(refused its server, process 4242 (C:\Users\me\Downloads\squat.exe): cannot ask the service manager for )"
     R"(the process of brimlox_tun_service (The specified service does not exist as an installed service.); )"
     R"(nothing was sent)"},
    {"the server's image cannot be read", ExpectedServer::InstalledService,
     [](FakeSystem& s) {
         s.pipeServer = kSquatter;
         s.service = 0u;
         // A plain insert would keep the squatter's existing entry and leave its path readable.
         // The refusal still stands without the path; the read error takes its place in the
         // message.
         s.images.insert_or_assign(kSquatter, unreadable("Access denied."));
     },
     R"(refused its server, process 4242 (image path unreadable: Access denied.): it is not the service )"
     R"(brimlox_tun_service, which is not running; nothing was sent)"},
    {"the pipe's server cannot be told", ExpectedServer::InstalledService,
     [](FakeSystem& s) { s.pipeServer = unreadable("Invalid handle."); },
     "cannot tell which process serves the pipe (Invalid handle.); nothing was sent"},
    {"a debug server of the client's own user", ExpectedServer::SameUser,
     [](FakeSystem& s) { s.pipeServer = kDebugServer; }, ""},
    {"the installed service runs as another user", ExpectedServer::SameUser, [](FakeSystem&) {},
     R"(refused its server, process 640 (C:\Program Files\Brimlox\brimlox-tun-service.exe): it does not run )"
     R"(under this client's user account; nothing was sent)"},
    {"a server of another user", ExpectedServer::SameUser,
     [](FakeSystem& s) {
         s.pipeServer = kSquatter;
         // The squatter has the client's own account by default and would be accepted under
         // SameUser, so its SID is changed to end in 1002 instead of 1001.
         s.users.insert_or_assign(kSquatter, std::string("S-1-5-21-7-1002"));
     },
     R"(refused its server, process 4242 (C:\Users\me\Downloads\squat.exe): it does not run under this client's )"
     R"(user account; nothing was sent)"},
    {"a server whose user cannot be read", ExpectedServer::SameUser,
     [](FakeSystem& s) {
         s.pipeServer = kSquatter;
         s.users.insert_or_assign(kSquatter, unreadable("Access denied."));
     },
     R"(refused its server, process 4242 (C:\Users\me\Downloads\squat.exe): cannot read its user account )"
     R"((Access denied.); nothing was sent)"},
};

// Each case arranges a fresh FakeSystem, so no change carries over to the next one. Refusals are
// compared as whole strings, so a change of wording in checkPipeServer must be made in the table
// too.
TEST(PipeServerCheckTest, AcceptsOnlyTheExpectedServerAndNamesAnyOther) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        c.arrange(system);
        const Error checked = checkPipeServer(c.expected, system);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.message();
        } else {
            // ASSERT leaves the test at once, so a server wrongly accepted here also keeps the
            // later cases from running, while a wrong message only marks a failure and the loop
            // goes on.
            ASSERT_TRUE(checked.failed());
            EXPECT_EQ(checked.message(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace brimlox
