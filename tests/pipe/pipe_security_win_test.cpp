// Who may open the control pipe: the descriptor a live instance carries, read
// back through the system, and a client outside it refused where the system
// enforces it.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "pipe/pipe_instance_win.h"
#include "support/test_pipe_name_win.h"
#include "support/under_wine_win.h"

namespace brimlox {
namespace {

using testsupport::runningUnderWine;
using testsupport::uniqueTestPipeName;

// This process's token user: the account the instance must let in besides
// LocalSystem and the administrators.
std::vector<unsigned char> ownTokenUser() {
    UniqueHandle token;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> record(size);
    EXPECT_TRUE(::GetTokenInformation(token.get(), TokenUser, record.data(), size, &size));
    return record;
}

PSID sidOf(std::vector<unsigned char>& tokenUser) { return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid; }

std::wstring sidString(PSID sid) {
    UniqueLocalMemory<LPWSTR> text;
    EXPECT_TRUE(::ConvertSidToStringSidW(sid, text.put())) << systemMessage(::GetLastError());
    return text ? std::wstring(text.get()) : std::wstring();
}

std::wstring daclAsSddl(PSECURITY_DESCRIPTOR descriptor) {
    UniqueLocalMemory<LPWSTR> text;
    EXPECT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                       DACL_SECURITY_INFORMATION, text.put(), nullptr))
        << systemMessage(::GetLastError());
    return text ? std::wstring(text.get()) : std::wstring();
}

// The DACL of the object behind a handle, as the system reports it.
std::wstring daclOf(HANDLE object) {
    UniqueLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD status = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           nullptr, nullptr, descriptor.put());
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS)) << systemMessage(status);
    return descriptor ? daclAsSddl(descriptor.get()) : std::wstring();
}

// The intended DACL, written out with the SIDs spelled in full and passed
// once through the system's own reader and writer, so that it compares in
// the system's spelling (which may abbreviate a well-known account).
std::wstring intendedDacl() {
    std::vector<unsigned char> user = ownTokenUser();
    std::wstring sddl = L"D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)";
    const std::wstring userSid = sidString(sidOf(user));
    // The service runs as LocalSystem, which the first entry already names.
    if (userSid != L"S-1-5-18") sddl += L"(A;;FA;;;" + userSid + L")";
    UniqueLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.put(),
                                                                       nullptr))
        << systemMessage(::GetLastError());
    return descriptor ? daclAsSddl(descriptor.get()) : std::wstring();
}

UniqueFileHandle openClientEnd(const std::string& path, DWORD access) {
    const std::wstring widePath = toWide(path);
    return UniqueFileHandle(::CreateFileW(widePath.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                          SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

TEST(PipeSecurityTest, EveryInstanceCarriesAProtectedDaclForTheSystemAdministratorsAndTheServerAccount) {
    const std::string path = uniqueTestPipeName("security");
    // The first instance and a later one are created the same way.
    Result<UniqueFileHandle> first = createPipeInstance(path, true);
    ASSERT_TRUE(first.ok()) << first.error().message();
    Result<UniqueFileHandle> second = createPipeInstance(path, false);
    ASSERT_TRUE(second.ok()) << second.error().message();
    UniqueFileHandle client = openClientEnd(path, GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(client) << systemMessage(::GetLastError());

    const std::wstring intended = intendedDacl();
    ASSERT_FALSE(intended.empty());
    EXPECT_EQ(daclOf(first->get()), intended);
    EXPECT_EQ(daclOf(second->get()), intended);
    // What a client reads from its own end is the same object's.
    EXPECT_EQ(daclOf(client.get()), intended);
}

// A token with this process's user, LocalSystem and the Administrators group
// all made deny-only: none of the DACL's entries grants it anything.
UniqueHandle tokenOutsideTheDacl() {
    UniqueHandle own;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, own.put()));
    std::vector<unsigned char> user = ownTokenUser();
    DWORD systemSize = SECURITY_MAX_SID_SIZE, administratorsSize = SECURITY_MAX_SID_SIZE;
    std::vector<unsigned char> system(systemSize), administrators(administratorsSize);
    EXPECT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize));
    EXPECT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators.data(), &administratorsSize));
    SID_AND_ATTRIBUTES disabled[] = {{sidOf(user), 0}, {system.data(), 0}, {administrators.data(), 0}};
    UniqueHandle restricted;
    EXPECT_TRUE(
        ::CreateRestrictedToken(own.get(), 0, ARRAYSIZE(disabled), disabled, 0, nullptr, 0, nullptr, restricted.put()))
        << systemMessage(::GetLastError());
    return restricted;
}

TEST(PipeSecurityTest, AClientOutsideTheDaclCannotOpenTheInstanceEvenForReading) {
    if (runningUnderWine())
        GTEST_SKIP() << "Wine stores a pipe's security descriptor but does not check it when a client opens the "
                        "pipe: a client the DACL does not name still connects";
    const std::string path = uniqueTestPipeName("security-refused");
    Result<UniqueFileHandle> instance = createPipeInstance(path, true);
    ASSERT_TRUE(instance.ok()) << instance.error().message();
    UniqueHandle outsider = tokenOutsideTheDacl();
    ASSERT_TRUE(outsider);

    ASSERT_TRUE(::ImpersonateLoggedOnUser(outsider.get())) << systemMessage(::GetLastError());
    UniqueFileHandle reader = openClientEnd(path, GENERIC_READ);
    const DWORD readerError = ::GetLastError();
    UniqueFileHandle readerWriter = openClientEnd(path, GENERIC_READ | GENERIC_WRITE);
    const DWORD readerWriterError = ::GetLastError();
    ASSERT_TRUE(::RevertToSelf());

    EXPECT_FALSE(reader);
    EXPECT_EQ(readerError, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << systemMessage(readerError);
    EXPECT_FALSE(readerWriter);
    EXPECT_EQ(readerWriterError, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << systemMessage(readerWriterError);
    // The instance is still waiting for a client the DACL names.
    UniqueFileHandle own = openClientEnd(path, GENERIC_READ | GENERIC_WRITE);
    EXPECT_TRUE(own) << systemMessage(::GetLastError());
}

}  // namespace
}  // namespace brimlox
