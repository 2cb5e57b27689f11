/*
 * Checks how a list of NAME=value strings is searched, reduced to one entry per name and built
 * into the environment for a core. Each test walks a table and puts the case's name in the failure
 * trace. The tables share the same rules: names compare without regard to case, a later entry
 * beats an earlier one, and an equals sign in first place belongs to the name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"

namespace brimlox {
namespace {

using Environment = std::vector<std::string>;

TEST(EnvironmentTest, FindVariableIgnoresCaseAndTakesTheLastEntry) {
    const Environment environment = {
        "Path=C:\\a;C:\\b", "=C:=C:\\work", "NOEQUALS", "EMPTY=", "EQ=b=c", "Dup=first", "DUP=last",
    };
    struct FindCase {
        const char* name;
        std::optional<std::string> expected;
    };
    // "=C:=C:\work" splits at its second equals sign, "EQ=b=c" at its first. EMPTY yields an empty
    // string, which is distinct from nullopt for a name not found; PAT must not match Path by
    // prefix.
    const std::vector<FindCase> cases = {
        {"PATH", "C:\\a;C:\\b"}, {"path", "C:\\a;C:\\b"}, {"=C:", "C:\\work"}, {"=c:", "C:\\work"},
        {"EMPTY", ""},           {"EQ", "b=c"},           {"dup", "last"},     {"NOEQUALS", std::nullopt},
        {"PAT", std::nullopt},   {"", std::nullopt},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findVariable(environment, c.name), c.expected);
    }
}

TEST(EnvironmentTest, DeduplicateKeepsTheLastOccurrenceAtItsOwnPosition) {
    struct DedupCase {
        const char* name;
        Environment input;
        Environment expected;
    };
    // The earlier duplicate is dropped, not overwritten: A=1, b=2, a=3 becomes b=2, a=3. Entries
    // without an equals sign have no name to compare, so both "junk" entries stay.
    const std::vector<DedupCase> cases = {
        {"empty", {}, {}},
        {"no duplicates", {"A=1", "B=2"}, {"A=1", "B=2"}},
        {"case-insensitive, last wins in place", {"A=1", "b=2", "a=3"}, {"b=2", "a=3"}},
        {"identical entries", {"A=1", "X=0", "A=1"}, {"X=0", "A=1"}},
        {"prefix is not the same name", {"A=1", "AB=2", "A=3"}, {"AB=2", "A=3"}},
        {"drive entries named up to the second equals", {"=C:=x", "=D:=z", "=c:=y"}, {"=D:=z", "=c:=y"}},
        {"drive entry differs from plain name", {"=A=1", "A=2"}, {"=A=1", "A=2"}},
        {"entries without equals kept unchanged", {"junk", "A=1", "junk", "a=2"}, {"junk", "junk", "a=2"}},
    };
    for (const DedupCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deduplicateEnvironment(c.input), c.expected);
    }
}

TEST(EnvironmentTest, CoreEnvironmentPutsConfigAndBinaryFirstOnOnePathEntry) {
    struct BuildCase {
        const char* name;
        Environment service;
        Environment expected;
    };
    // The service's own path entry leaves its place, and a new PATH follows the remaining entries,
    // with an empty SYSTEMROOT after it only if none exists. In the last case C:\old disappears
    // because the later PATH supplies the value.
    const std::vector<BuildCase> cases = {
        {"service Path with two directories, no SYSTEMROOT",
         {"ALLUSERSPROFILE=C:\\ProgramData", "Path=C:\\dir1;C:\\dir2", "TEMP=C:\\Temp"},
         {"ALLUSERSPROFILE=C:\\ProgramData", "TEMP=C:\\Temp", "PATH=C:\\conf;C:\\core;C:\\dir1;C:\\dir2",
          "SYSTEMROOT="}},
        {"SystemRoot present in any case stays where it is",
         {"=C:=C:\\svc", "Path=C:\\dir1", "SystemRoot=C:\\Windows", "windir=C:\\Windows"},
         {"=C:=C:\\svc", "SystemRoot=C:\\Windows", "windir=C:\\Windows", "PATH=C:\\conf;C:\\core;C:\\dir1"}},
        {"no PATH at all leaves the last part empty",
         {"SYSTEMROOT=C:\\Windows", "X=1"},
         {"SYSTEMROOT=C:\\Windows", "X=1", "PATH=C:\\conf;C:\\core;"}},
        {"duplicates of the service are reduced too",
         {"path=C:\\old", "X=1", "x=2", "SYSTEMROOT=C:\\Windows", "PATH=C:\\new"},
         {"x=2", "SYSTEMROOT=C:\\Windows", "PATH=C:\\conf;C:\\core;C:\\new"}},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Environment built = buildCoreEnvironment(c.service, "C:\\conf", "C:\\core");
        EXPECT_EQ(built, c.expected);
    }
}

}  // namespace
}  // namespace brimlox
