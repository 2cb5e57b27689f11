#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/file_trust.h"

namespace brimlox::testsupport {

// Descriptors as Windows ships them (and as Wine makes them from a file's
// mode), in the system's own descriptor language, with the account that may
// change the object against a request from `requester`. The native suite
// reads them with the tests' small reader; the Windows suite has the system
// convert them and reads them through the service's own reader, so a wrong
// descriptor here cannot hide a fault on both sides at once.
struct FileTrustCase {
    const char* name;
    std::string sddl;
    ObjectKind kind;
    std::string requester;
    std::optional<std::string> modifier;  // nothing: only trusted accounts can change it
};

inline constexpr const char* kUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
inline constexpr const char* kOtherUserSid = "S-1-5-21-1004336348-1177238915-682003330-1002";
inline constexpr const char* kAuthenticatedUsersSid = "S-1-5-11";
inline constexpr const char* kUsersSid = "S-1-5-32-545";
inline constexpr const char* kWineUserSid = "S-1-5-21-0-0-0-1000";

inline std::vector<FileTrustCase> fileTrustCases() {
    const std::string ti = std::string(kTrustedInstallerSid);
    const std::string user = kUserSid;
    const std::string wine = "O:" + std::string(kWineUserSid) + "G:S-1-5-21-0-0-0-513";
    const std::string appData =
        "O:" + user + "G:" + user + "D:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;" + user + ")";
    return {
        {"C:\\Program Files",
         "O:" + ti + "G:" + ti + "D:PAI(A;;FA;;;" + ti + ")(A;CIIO;GA;;;" + ti +
             ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
             "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)"
             "(A;;0x1200a9;;;S-1-15-2-2)(A;OICIIO;GXGR;;;S-1-15-2-2)",
         ObjectKind::Folder, user, std::nullopt},
        {"a file an administrator installed in C:\\Program Files",
         "O:BAG:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;AC)"
         "(A;ID;0x1200a9;;;S-1-15-2-2)",
         ObjectKind::File, user, std::nullopt},
        // Authenticated users may make folders in the root, and become their owners.
        {"the system volume's root",
         "O:" + ti + "G:" + ti +
             "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)",
         ObjectKind::Folder, user, std::nullopt},
        {"a folder an administrator made under C:\\",
         "O:BAG:S-1-5-21-1004336348-1177238915-682003330-513D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)"
         "(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
         ObjectKind::Folder, user, kAuthenticatedUsersSid},
        {"a file in that folder",
         "O:BAG:S-1-5-21-1004336348-1177238915-682003330-513D:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)"
         "(A;ID;0x1301bf;;;AU)",
         ObjectKind::File, user, kAuthenticatedUsersSid},
        {"a user's AppData\\Local, asked for by that user", appData, ObjectKind::Folder, user, std::nullopt},
        {"a user's AppData\\Local, asked for by another administrator", appData, ObjectKind::Folder, kOtherUserSid,
         user},
        {"a user's AppData\\Local, asked for by an unknown client", appData, ObjectKind::Folder, "", user},
        {"a second volume's root as formatted",
         "O:BAG:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x1301bf;;;AU)(A;OICIIO;SDGXGWGR;;;AU)"
         "(A;OICI;0x1200a9;;;BU)",
         ObjectKind::Folder, user, kAuthenticatedUsersSid},
        // The administrator's fix for such a folder (icacls /inheritance:r
        // /grant:r "Administrators:(OI)(CI)F" "SYSTEM:(OI)(CI)F"
        // "Users:(OI)(CI)RX", then /setowner Administrators /T).
        {"that folder given a list of its own", "O:BAG:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)",
         ObjectKind::Folder, user, std::nullopt},
        {"a file in that folder then", "O:BAG:SYD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)", ObjectKind::File,
         user, std::nullopt},
        {"a folder owned by another user",
         "O:" + std::string(kOtherUserSid) + "G:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
         ObjectKind::Folder, user, kOtherUserSid},
        {"an inherit-only entry grants nothing on the folder",
         "O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;BU)", ObjectKind::Folder, user, std::nullopt},
        {"a deny entry grants nothing", "O:BAG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(D;;FA;;;WD)", ObjectKind::File, user,
         std::nullopt},
        {"a deny entry does not take back what an allow grants",
         "O:BAG:SYD:P(D;;FW;;;BU)(A;;FA;;;SY)(A;;0x1301bf;;;BU)", ObjectKind::File, user, kUsersSid},
        {"no access list lets everyone change it", "O:BAG:SYD:NO_ACCESS_CONTROL", ObjectKind::File, user,
         std::string(kEveryoneSid)},
        {"an empty access list lets nobody", "O:BAG:SYD:P", ObjectKind::File, user, std::nullopt},
        // Wine builds these from the Unix mode, as it shows them for a
        // folder of mode 0755, a file of mode 0666 and /tmp (1777): the
        // "other" bits become Everyone's entry, and the sticky bit is lost.
        {"Wine: a folder of mode 0755",
         wine + "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + kWineUserSid + ")(A;OICI;0x1200a9;;;WD)", ObjectKind::Folder,
         kWineUserSid, std::nullopt},
        {"Wine: a file of mode 0666", wine + "D:(A;;FA;;;SY)(A;;FA;;;" + kWineUserSid + ")(A;;0x1301ff;;;WD)",
         ObjectKind::File, kWineUserSid, std::string(kEveryoneSid)},
        {"Wine: /tmp", wine + "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + kWineUserSid + ")(A;OICI;0x1301ff;;;WD)",
         ObjectKind::Folder, kWineUserSid, std::string(kEveryoneSid)},
    };
}

}  // namespace brimlox::testsupport
