// The service's reader of file security against the system: the descriptor
// table of the native suite converted by the system itself, and real files
// and folders whose Unix mode Wine turns into their access lists.
#include "core/file_security_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <string>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "file_trust_cases.h"
#include "support/own_account_win.h"
#include "support/sddl.h"
#include "support/under_wine_win.h"
#include "support/win_test_files.h"
#include "support/wine_unix_mode_win.h"

namespace brimlox {
namespace {

bool sameEntries(const ObjectSecurity& read, const ObjectSecurity& expected) {
    if (read.entries.has_value() != expected.entries.has_value()) return false;
    if (!read.entries) return true;
    if (read.entries->size() != expected.entries->size()) return false;
    for (std::size_t i = 0; i < read.entries->size(); ++i) {
        const AccessEntry& a = (*read.entries)[i];
        const AccessEntry& b = (*expected.entries)[i];
        if (a.kind != b.kind || a.mask != b.mask || a.inheritOnly != b.inheritOnly || a.sid != b.sid) return false;
    }
    return true;
}

TEST(FileSecurityTest, SystemConvertedDescriptorsReadAsTheTableSays) {
    for (const testsupport::FileTrustCase& c : testsupport::fileTrustCases()) {
        SCOPED_TRACE(c.name);
        UniqueLocalMemory<PSECURITY_DESCRIPTOR> converted;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(c.sddl).c_str(), SDDL_REVISION_1,
                                                                           converted.put(), nullptr))
            << lastSystemError().message();
        PSECURITY_DESCRIPTOR descriptor = converted.get();
        // Wine converts "no access list" into an empty one; the same owner
        // without a list is made by hand there.
        SECURITY_DESCRIPTOR withoutList{};
        if (c.sddl.find("NO_ACCESS_CONTROL") != std::string::npos && testsupport::runningUnderWine()) {
            PSID owner = nullptr;
            BOOL defaulted = FALSE;
            ASSERT_TRUE(::GetSecurityDescriptorOwner(converted.get(), &owner, &defaulted));
            ASSERT_TRUE(::InitializeSecurityDescriptor(&withoutList, SECURITY_DESCRIPTOR_REVISION));
            ASSERT_TRUE(::SetSecurityDescriptorOwner(&withoutList, owner, FALSE));
            ASSERT_TRUE(::SetSecurityDescriptorDacl(&withoutList, TRUE, nullptr, FALSE));
            descriptor = &withoutList;
        }
        const Result<ObjectSecurity> read = objectSecurityOf(descriptor);
        ASSERT_TRUE(read.ok()) << read.error().message();
        const ObjectSecurity expected = testsupport::parseSddl(c.sddl);
        EXPECT_EQ(read->owner, expected.owner);
        EXPECT_TRUE(sameEntries(*read, expected));
        EXPECT_EQ(untrustedModifier(*read, c.kind, trustedAccounts(c.requester)), c.modifier);
    }
}

// A name where the system knows one; the SID's own text where it does not.
TEST(FileSecurityTest, AccountsAreNamedWhereTheSystemKnowsThem) {
    EXPECT_EQ(accountName("S-1-5-11"), "NT AUTHORITY\\Authenticated Users");
    EXPECT_EQ(accountName("S-1-5-32-545"), "BUILTIN\\Users");
    EXPECT_EQ(accountName("S-1-1-0"), "Everyone");  // a well-known group without a domain
    EXPECT_EQ(accountName("S-1-5-21-1-2-3-4242"), "S-1-5-21-1-2-3-4242");
    EXPECT_EQ(accountName("not a sid"), "not a sid");
}

class FileSecurityOnDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = testsupport::temporaryDirectory() + "\\brimlox trust " + std::to_string(::GetCurrentProcessId()) +
                  "-" + std::to_string(::GetTickCount64());
        ASSERT_TRUE(::CreateDirectoryW(toWide(folder_).c_str(), nullptr)) << lastSystemError().message();
        file_ = folder_ + "\\core.exe";
        ASSERT_TRUE(testsupport::writeWholeFile(file_, "core"));
    }
    void TearDown() override {
        ::DeleteFileW(toWide(file_).c_str());
        ::RemoveDirectoryW(toWide(folder_).c_str());
    }
    std::string folder_, file_;
};

// What the process makes belongs to its own account, so a client's own new
// files pass for that client; an object that cannot be opened is an error
// carrying the system's text.
TEST_F(FileSecurityOnDiskTest, OwnNewFilesAreTrustedForTheirAccountAndAMissingOneIsAnError) {
    const std::vector<std::string> trusted = trustedAccounts(testsupport::ownAccountSid());
    for (const auto& [path, kind] : {std::pair{folder_, ObjectKind::Folder}, std::pair{file_, ObjectKind::File}}) {
        SCOPED_TRACE(path);
        const Result<ObjectSecurity> read = readObjectSecurity(path);
        ASSERT_TRUE(read.ok()) << read.error().message();
        EXPECT_EQ(untrustedModifier(*read, kind, trusted), std::nullopt) << testsupport::descriptorText(path);
    }
    const Result<ObjectSecurity> missing = readObjectSecurity(folder_ + "\\absent.exe");
    ASSERT_TRUE(missing.failed());
    EXPECT_EQ(missing.error().systemCode(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(missing.error().message().empty());
}

// Under Wine, "other" write bits give Everyone write access, on a file as on
// a folder, and taking them away takes it back.
TEST_F(FileSecurityOnDiskTest, UnixWriteBitsForOthersLetEveryoneChangeTheObject) {
    if (!testsupport::runningUnderWine()) GTEST_SKIP() << "Unix modes exist only under Wine";
    const std::vector<std::string> trusted = trustedAccounts(testsupport::ownAccountSid());
    for (const auto& [path, kind] : {std::pair{folder_, ObjectKind::Folder}, std::pair{file_, ObjectKind::File}}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(testsupport::changeUnixMode(path, "o+w"));
        Result<ObjectSecurity> read = readObjectSecurity(path);
        ASSERT_TRUE(read.ok()) << read.error().message();
        EXPECT_EQ(untrustedModifier(*read, kind, trusted), std::string(kEveryoneSid))
            << testsupport::descriptorText(path);
        ASSERT_TRUE(testsupport::changeUnixMode(path, "o-w"));
        read = readObjectSecurity(path);
        ASSERT_TRUE(read.ok()) << read.error().message();
        EXPECT_EQ(untrustedModifier(*read, kind, trusted), std::nullopt) << testsupport::descriptorText(path);
    }
}

}  // namespace
}  // namespace brimlox
