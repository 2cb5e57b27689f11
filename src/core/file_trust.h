#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlox {

// The service runs the core as LocalSystem, and the core loads wintun.dll
// from beside itself and from its working directory. Whoever can change one
// of those files, or put a file into one of those folders, runs code as
// LocalSystem at the next start. These rules decide, from a file's or a
// folder's owner and access list, whether someone outside a trusted set of
// accounts can do that.

// Accounts by their security identifiers, in the string form the system
// writes ("S-1-5-18"): the system's form is canonical, so equal accounts
// have equal texts.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";

// Access rights as an access list's entries carry them.
namespace access {
inline constexpr std::uint32_t kWriteData = 0x2;     // a file's data; adds a file to a folder
inline constexpr std::uint32_t kAppendData = 0x4;    // a file's data; adds a subfolder to a folder
inline constexpr std::uint32_t kDeleteChild = 0x40;  // a folder's: deletes or renames what it holds
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
}  // namespace access

// One entry of an access list.
struct AccessEntry {
    enum class Kind { Allow, Deny };
    Kind kind = Kind::Allow;
    std::uint32_t mask = 0;
    // Only handed down to what the object will hold; grants nothing on the object itself.
    bool inheritOnly = false;
    std::string sid;
};

// Who owns an object and who may do what with it.
struct ObjectSecurity {
    std::string owner;
    // Empty when the object has no access list at all (not an empty one),
    // which lets everyone do everything with it.
    std::optional<std::vector<AccessEntry>> entries;
};

enum class ObjectKind { File, Folder };

// The accounts that may change what runs as LocalSystem: LocalSystem,
// Administrators, TrustedInstaller, and the account of the client that asks
// for the start (left out when empty), who could run anything as itself
// anyway and whose own folders therefore serve a per-user installation.
std::vector<std::string> trustedAccounts(const std::string& requesterSid);

// The first account outside `trusted` that can change what the object holds:
// its owner (an owner can always rewrite the access list), else the first
// that an entry applying to the object itself grants a right to change it,
// Everyone for an object without an access list. Nothing when only trusted
// accounts can.
std::optional<std::string> untrustedModifier(const ObjectSecurity& security, ObjectKind kind,
                                             const std::vector<std::string>& trusted);

}  // namespace brimlox
