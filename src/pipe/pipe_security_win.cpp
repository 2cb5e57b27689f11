#include "pipe/pipe_security_win.h"

#include <vector>

#include "base/system_error_win.h"
#include "base/token_user_win.h"
#include "base/unique_handle_win.h"

namespace brimlox {

namespace {

// Full access, as the system's default gives LocalSystem, the administrators
// and the pipe's creator: a client must both read and write to speak the
// protocol.
constexpr DWORD kFullPipeAccess = FILE_ALL_ACCESS;

Result<SidBytes> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    SidBytes sid(size);
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return lastSystemError();
    sid.resize(size);
    return sid;
}

// The accounts that may open the pipe, each once: the service runs as
// LocalSystem, whose token user is LocalSystem itself.
Result<std::vector<SidBytes>> allowedAccounts() {
    Result<SidBytes> system = wellKnownSid(WinLocalSystemSid);
    if (system.failed()) return system.error();
    Result<SidBytes> administrators = wellKnownSid(WinBuiltinAdministratorsSid);
    if (administrators.failed()) return administrators.error();
    Result<SidBytes> server = processTokenUser(::GetCurrentProcess());
    if (server.failed()) return server.error();

    std::vector<SidBytes> accounts{std::move(*system), std::move(*administrators)};
    if (!::EqualSid(accounts.front().data(), server->data())) accounts.push_back(std::move(*server));
    return accounts;
}

// An ACL that allows each account full access and says nothing else, so
// everyone else is refused.
Result<std::vector<unsigned char>> allowOnlyAcl(std::vector<SidBytes>& accounts) {
    DWORD size = sizeof(ACL);
    for (SidBytes& sid : accounts) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid.data());
    // DWORD-aligned, as the system requires of an ACL's size.
    size = (size + sizeof(DWORD) - 1) & ~static_cast<DWORD>(sizeof(DWORD) - 1);
    std::vector<unsigned char> acl(size);
    auto* header = reinterpret_cast<ACL*>(acl.data());
    if (!::InitializeAcl(header, size, ACL_REVISION)) return lastSystemError();
    for (SidBytes& sid : accounts)
        if (!::AddAccessAllowedAce(header, ACL_REVISION, kFullPipeAccess, sid.data())) return lastSystemError();
    return acl;
}

}  // namespace

struct PipeSecurity::Parts {
    std::vector<unsigned char> acl;  // holds its own copies of the SIDs
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
};

PipeSecurity::PipeSecurity(std::unique_ptr<Parts> parts) noexcept : parts_(std::move(parts)) {}
PipeSecurity::PipeSecurity(PipeSecurity&&) noexcept = default;
PipeSecurity& PipeSecurity::operator=(PipeSecurity&&) noexcept = default;
PipeSecurity::~PipeSecurity() = default;

Result<PipeSecurity> PipeSecurity::forThisProcess() {
    Result<std::vector<SidBytes>> accounts = allowedAccounts();
    if (accounts.failed()) return accounts.error();
    Result<std::vector<unsigned char>> acl = allowOnlyAcl(*accounts);
    if (acl.failed()) return acl.error();

    auto parts = std::make_unique<Parts>();
    parts->acl = std::move(*acl);
    SECURITY_DESCRIPTOR& descriptor = parts->descriptor;
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return lastSystemError();
    if (!::SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(parts->acl.data()), FALSE))
        return lastSystemError();
    // Protected: the DACL stands alone, whatever the pipe namespace would
    // otherwise pass on.
    if (!::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return lastSystemError();
    parts->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    parts->attributes.lpSecurityDescriptor = &descriptor;
    parts->attributes.bInheritHandle = FALSE;
    return PipeSecurity(std::move(parts));
}

SECURITY_ATTRIBUTES* PipeSecurity::attributes() const noexcept { return &parts_->attributes; }

}  // namespace brimlox
