#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/file_trust.h"
#include "file_trust_cases.h"
#include "support/sddl.h"

namespace brimlox {
namespace {

using testsupport::kAuthenticatedUsersSid;
using testsupport::kUserSid;
using testsupport::parseSddl;

TEST(FileTrustTest, DescriptorsAsTheSystemShipsThem) {
    for (const testsupport::FileTrustCase& c : testsupport::fileTrustCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(untrustedModifier(parseSddl(c.sddl), c.kind, trustedAccounts(c.requester)), c.modifier);
    }
}

// Which rights let Authenticated Users change a file or a folder, each alone.
TEST(FileTrustTest, ChangingRightsDependOnTheKindOfObject) {
    struct Case {
        const char* name;
        std::uint32_t mask;
        bool changesFile, changesFolder;
    };
    const Case cases[] = {
        {"write data, or add a file", 0x2, true, true},
        {"append data, or add a subfolder", 0x4, true, false},
        {"delete a child", 0x40, false, true},
        {"delete", 0x10000, true, true},
        {"change permissions", 0x40000, true, true},
        {"take ownership", 0x80000, true, true},
        {"generic all", 0x10000000, true, true},
        {"generic write", 0x40000000, true, true},
        {"read and execute", 0x1200a9, false, false},
        {"generic read and execute", 0xa0000000, false, false},
        {"write attributes and extended attributes", 0x110, false, false},
        {"read permissions and synchronize", 0x120000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectSecurity security{std::string(kAdministratorsSid), std::vector<AccessEntry>{}};
        security.entries->push_back({AccessEntry::Kind::Allow, 0x1f01ff, false, std::string(kLocalSystemSid)});
        security.entries->push_back({AccessEntry::Kind::Allow, c.mask, false, kAuthenticatedUsersSid});
        const auto expected = [](bool changes) {
            return changes ? std::optional<std::string>(kAuthenticatedUsersSid) : std::nullopt;
        };
        EXPECT_EQ(untrustedModifier(security, ObjectKind::File, trustedAccounts(kUserSid)), expected(c.changesFile));
        EXPECT_EQ(untrustedModifier(security, ObjectKind::Folder, trustedAccounts(kUserSid)),
                  expected(c.changesFolder));
    }
}

// Whoever the owner or a full-access entry names is trusted exactly when it
// is one of the three system accounts or the requester.
TEST(FileTrustTest, TrustedAccountsAreTheSystemsAndTheRequesters) {
    const std::string accounts[] = {std::string(kLocalSystemSid), std::string(kAdministratorsSid),
                                    std::string(kTrustedInstallerSid), kUserSid};
    for (const std::string& account : accounts) {
        SCOPED_TRACE(account);
        const ObjectSecurity owned{account,
                                   std::vector<AccessEntry>{{AccessEntry::Kind::Allow, 0x1f01ff, false, account}}};
        EXPECT_EQ(untrustedModifier(owned, ObjectKind::Folder, trustedAccounts(kUserSid)), std::nullopt);
        // Without the requester, only the three system accounts remain.
        const bool isSystems = account != kUserSid;
        EXPECT_EQ(untrustedModifier(owned, ObjectKind::Folder, trustedAccounts("")),
                  isSystems ? std::nullopt : std::optional<std::string>(account));
    }
    // A SID that merely begins like a trusted one is another account.
    const ObjectSecurity lookalike{"S-1-5-180", std::vector<AccessEntry>{}};
    EXPECT_EQ(untrustedModifier(lookalike, ObjectKind::File, trustedAccounts(kUserSid)), "S-1-5-180");
}

// The owner is named before any entry, and the first untrusted entry that
// grants a changing right before later ones.
TEST(FileTrustTest, FirstUntrustedAccountIsNamed) {
    const ObjectSecurity security =
        parseSddl("O:" + std::string(testsupport::kOtherUserSid) + "D:(A;;FR;;;BU)(A;;FW;;;AU)(A;;FA;;;WD)");
    EXPECT_EQ(untrustedModifier(security, ObjectKind::File, trustedAccounts(kUserSid)), testsupport::kOtherUserSid);
    ObjectSecurity ownedBySystem = security;
    ownedBySystem.owner = std::string(kLocalSystemSid);
    EXPECT_EQ(untrustedModifier(ownedBySystem, ObjectKind::File, trustedAccounts(kUserSid)), kAuthenticatedUsersSid);
}

}  // namespace
}  // namespace brimlox
