#pragma once

// Reads the part of the security descriptor language that the file-trust
// tables are written in, so that the tables hold descriptors exactly as the
// system prints them: an owner, a group (skipped), and an access list of
// allow and deny entries with their flags, rights and accounts.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/file_trust.h"

namespace brimlox::testsupport {

inline std::string sddlAccount(std::string_view text) {
    static const std::map<std::string_view, std::string_view> kAliases{
        {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"AU", "S-1-5-11"},
        {"WD", "S-1-1-0"},  {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"OW", "S-1-3-4"},
        {"IU", "S-1-5-4"},  {"AC", "S-1-15-2-1"},   {"NS", "S-1-5-20"},     {"LS", "S-1-5-19"},
    };
    if (text.rfind("S-", 0) == 0) return std::string(text);
    const auto found = kAliases.find(text);
    if (found == kAliases.end()) throw std::invalid_argument("unknown account " + std::string(text));
    return std::string(found->second);
}

inline std::uint32_t sddlRights(std::string_view text) {
    if (text.rfind("0x", 0) == 0)
        return static_cast<std::uint32_t>(std::stoul(std::string(text.substr(2)), nullptr, 16));
    static const std::map<std::string_view, std::uint32_t> kRights{
        {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
        {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0},
        {"SD", 0x00010000}, {"RC", 0x00020000}, {"WD", 0x00040000}, {"WO", 0x00080000},
    };
    std::uint32_t mask = 0;
    for (std::size_t at = 0; at < text.size(); at += 2) {
        const auto found = kRights.find(text.substr(at, 2));
        if (found == kRights.end()) throw std::invalid_argument("unknown right " + std::string(text.substr(at)));
        mask |= found->second;
    }
    return mask;
}

// One "(type;flags;rights;;;account)" entry, without its parentheses.
inline AccessEntry sddlEntry(std::string_view text) {
    std::string_view fields[6];
    for (std::string_view& field : fields) {
        const std::size_t semicolon = text.find(';');
        field = text.substr(0, semicolon);
        text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    }
    AccessEntry entry;
    if (fields[0] == "A") {
        entry.kind = AccessEntry::Kind::Allow;
    } else if (fields[0] == "D") {
        entry.kind = AccessEntry::Kind::Deny;
    } else {
        throw std::invalid_argument("unknown entry type " + std::string(fields[0]));
    }
    for (std::size_t at = 0; at < fields[1].size(); at += 2) {
        if (fields[1].substr(at, 2) == "IO") entry.inheritOnly = true;
    }
    entry.mask = sddlRights(fields[2]);
    entry.sid = sddlAccount(fields[5]);
    return entry;
}

// Where the part that begins text ends: at the next "O:", "G:", "D:" or "S:"
// outside an entry.
inline std::size_t sddlPartEnd(std::string_view text) {
    int depth = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '(') {
            ++depth;
        } else if (text[at] == ')') {
            --depth;
        } else if (depth == 0 && at + 1 < text.size() && text[at + 1] == ':' &&
                   std::string_view("OGDS").find(text[at]) != std::string_view::npos) {
            return at;
        }
    }
    return text.size();
}

// "O:owner G:group D:flags(entry)(entry)..." without the blanks; the access
// list "D:NO_ACCESS_CONTROL" stands for none at all.
inline ObjectSecurity parseSddl(std::string_view text) {
    ObjectSecurity security;
    while (!text.empty()) {
        if (text.size() < 2 || text[1] != ':') throw std::invalid_argument("bad descriptor " + std::string(text));
        const char part = text[0];
        text.remove_prefix(2);
        const std::string_view body = text.substr(0, sddlPartEnd(text));
        text.remove_prefix(body.size());
        if (part == 'O') security.owner = sddlAccount(body);
        if (part != 'D' || body == "NO_ACCESS_CONTROL") continue;
        security.entries.emplace();
        for (std::size_t open = body.find('('); open != std::string_view::npos; open = body.find('(', open + 1)) {
            security.entries->push_back(sddlEntry(body.substr(open + 1, body.find(')', open) - open - 1)));
        }
    }
    return security;
}

}  // namespace brimlox::testsupport
