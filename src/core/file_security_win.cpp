#include "core/file_security_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include "base/system_error_win.h"
#include "base/token_user_win.h"
#include "base/unique_handle_win.h"

namespace brimlox {
namespace {

// Where an entry's account is: right after the mask for the plain kinds;
// after the object kinds' flags and the GUIDs those flags say are present.
const void* entrySid(const ACE_HEADER& header) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
    switch (header.AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE: return &reinterpret_cast<const ACCESS_ALLOWED_ACE*>(bytes)->SidStart;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: {
        const auto* object = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(bytes);
        // The struct declares both GUIDs, but an entry stores only those its flags announce, so
        // SidStart would be wrong for the others. Counting from the entry's start, the SID lies at
        // byte 12 with no GUID, 28 with one and 44 with both.
        const unsigned char* at = reinterpret_cast<const unsigned char*>(&object->ObjectType);
        if (object->Flags & ACE_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
        if (object->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
        return at;
    }
    default: return nullptr;
    }
}

// Must cover each deny kind that entrySid() accepts: entriesOf() records whatever is not matched
// here as an allow.
bool isDenyEntry(BYTE type) {
    return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
           type == ACCESS_DENIED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

Result<std::vector<AccessEntry>> entriesOf(const ACL& list) {
    std::vector<AccessEntry> entries;
    for (DWORD index = 0; index < list.AceCount; ++index) {
        void* raw = nullptr;
        if (!::GetAce(const_cast<ACL*>(&list), index, &raw)) return lastSystemError();
        const auto& header = *static_cast<const ACE_HEADER*>(raw);
        const void* sid = entrySid(header);
        if (sid == nullptr) continue;
        // An account that cannot be turned into text fails the whole list; dropping its entry
        // could hide a right it grants.
        Result<std::string> account = sidText(sid);
        if (account.failed()) return account.error();
        // Every kind read here keeps its mask right after the header.
        const ACCESS_MASK mask = static_cast<const ACCESS_ALLOWED_ACE*>(raw)->Mask;
        entries.push_back({isDenyEntry(header.AceType) ? AccessEntry::Kind::Deny : AccessEntry::Kind::Allow, mask,
                           (header.AceFlags & INHERIT_ONLY_ACE) != 0, std::move(*account)});
    }
    return entries;
}

}  // namespace

Result<ObjectSecurity> objectSecurityOf(PSECURITY_DESCRIPTOR descriptor) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return lastSystemError();
    BOOL present = FALSE;
    PACL list = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted)) return lastSystemError();
    ObjectSecurity security;
    // No owner is read as nobody trusted: the check then refuses.
    if (owner != nullptr) {
        Result<std::string> ownerText = sidText(owner);
        if (ownerText.failed()) return ownerText.error();
        security.owner = std::move(*ownerText);
    }
    // Without a list (absent, or present but null) everyone may do everything.
    if (present && list != nullptr) {
        // A list with no entries still sets the optional, to an empty vector: it grants nobody
        // anything, the opposite of having no list.
        Result<std::vector<AccessEntry>> entries = entriesOf(*list);
        if (entries.failed()) return entries.error();
        security.entries = std::move(*entries);
    }
    return security;
}

Result<ObjectSecurity> readObjectSecurity(const std::string& path) {
    // Backup semantics open a folder as well as a file; READ_CONTROL alone
    // reads the descriptor, and the sharing modes leave others' handles be.
    UniqueFileHandle object(::CreateFileW(toWide(path).c_str(), READ_CONTROL,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!object) return lastSystemError();
    return readHandleSecurity(object.get());
}

Result<ObjectSecurity> readHandleSecurity(HANDLE object) {
    UniqueLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD read = ::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, descriptor.put());
    if (read != ERROR_SUCCESS) return systemError(read);
    return objectSecurityOf(descriptor.get());
}

std::string accountName(const std::string& sid) {
    UniqueLocalMemory<PSID> binary;
    if (!::ConvertStringSidToSidW(toWide(sid).c_str(), binary.put())) return sid;
    wchar_t name[256];
    wchar_t domain[256];
    // In characters, terminator included; a longer name makes the lookup fail, which yields the
    // SID text.
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use;
    if (!::LookupAccountSidW(nullptr, binary.get(), name, &nameLength, domain, &domainLength, &use)) return sid;
    // On success the length excludes the terminator, so zero means no domain, and the name goes
    // out without a leading backslash.
    if (domainLength == 0) return fromWide(name);
    return fromWide(domain) + "\\" + fromWide(name);
}

}  // namespace brimlox
