#include "core/file_trust.h"

#include <algorithm>

namespace brimlox {
namespace {

// Rights that change what a file holds, or let someone give themselves that
// right: writing or appending its data, deleting (or renaming) it, rewriting
// its access list or taking it over.
constexpr std::uint32_t kFileChangingRights = access::kWriteData | access::kAppendData | access::kDelete |
                                              access::kWriteDac | access::kWriteOwner | access::kGenericAll |
                                              access::kGenericWrite;

// Rights that change which files a folder holds: adding a file (a DLL the
// core would load), deleting or renaming what it holds, deleting or renaming
// the folder itself, rewriting its access list or taking it over. Adding a
// subfolder is left out: the loader looks for nothing in subfolders.
constexpr std::uint32_t kFolderChangingRights = access::kWriteData | access::kDeleteChild | access::kDelete |
                                                access::kWriteDac | access::kWriteOwner | access::kGenericAll |
                                                access::kGenericWrite;

bool isTrusted(const std::vector<std::string>& trusted, const std::string& sid) {
    return std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
}

}  // namespace

std::vector<std::string> trustedAccounts(const std::string& requesterSid) {
    std::vector<std::string> trusted{std::string(kLocalSystemSid), std::string(kAdministratorsSid),
                                     std::string(kTrustedInstallerSid)};
    if (!requesterSid.empty()) trusted.push_back(requesterSid);
    return trusted;
}

std::optional<std::string> untrustedModifier(const ObjectSecurity& security, ObjectKind kind,
                                             const std::vector<std::string>& trusted) {
    if (!isTrusted(trusted, security.owner)) return security.owner;
    if (!security.entries) return std::string(kEveryoneSid);
    const std::uint32_t changing = kind == ObjectKind::File ? kFileChangingRights : kFolderChangingRights;
    // Deny entries are not read. A deny takes rights only from the accounts
    // whose token holds its SID, and whether an allowed account's members
    // all hold it (a deny for Users against an allow for Authenticated
    // Users) cannot be told from the list; reading none can only refuse more.
    for (const AccessEntry& entry : *security.entries) {
        if (entry.kind != AccessEntry::Kind::Allow || entry.inheritOnly) continue;
        if ((entry.mask & changing) != 0 && !isTrusted(trusted, entry.sid)) return entry.sid;
    }
    return std::nullopt;
}

}  // namespace brimlox
