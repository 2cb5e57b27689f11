/*
 * Checks the path functions against tables of input and exact expected text, which follows from
 * the path's characters alone. Both slashes are accepted as separators and results use
 * backslashes. A drive or a host and share at the front is kept apart from the elements, so ".."
 * never removes it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/win_path.h"

namespace brimlox {
namespace {

// Shared by the tests of functions that take a single path; joining needs two inputs and has its
// own type.
struct PathCase {
    std::string path;
    std::string expected;
};

// Trailing separators are dropped before the last element is taken, and a path with nothing but a
// root gives a backslash. Nothing is cleaned here, so "a\.." gives ".." and not ".".
TEST(WinPathTest, BaseNameIsTheLastElement) {
    const std::vector<PathCase> cases = {
        {"", "."},
        {R"(C:\core\core.exe)", "core.exe"},
        {"C:/core/core.exe", "core.exe"},
        {R"(C:\core/mixed\core.exe)", "core.exe"},
        {R"(C:\core\core.exe\\/)", "core.exe"},
        {"core.exe", "core.exe"},
        {"C:core.exe", "core.exe"},
        {R"(\\host\share\bin\core.exe)", "core.exe"},
        {R"(C:\)", R"(\)"},
        {"/", R"(\)"},
        {R"(a\..)", ".."},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pathBaseName(c.path), c.expected);
    }
}

// Cuts after the last separator and cleans the rest. A path that ends in a separator has an empty
// last element, so "C:\core\sub\" loses only that separator.
TEST(WinPathTest, DirectoryDropsTheLastElementAndCleans) {
    const std::vector<PathCase> cases = {
        {"", "."},
        {"core.exe", "."},
        {R"(C:\core\core.exe)", R"(C:\core)"},
        {"C:/core//sub/./core.exe", R"(C:\core\sub)"},
        {R"(C:\core\..\bin\core.exe)", R"(C:\bin)"},
        {R"(C:\core\sub\)", R"(C:\core\sub)"},
        {R"(C:\core.exe)", R"(C:\)"},
        {R"(C:\..\core.exe)", R"(C:\)"},
        {R"(\core.exe)", R"(\)"},
        {"C:core.exe", "C:."},
        {R"(\\host\share\core.exe)", R"(\\host\share\)"},
        {"//host/share/bin/core.exe", R"(\\host\share\bin)"},
        {R"(rel\bin\core.exe)", R"(rel\bin)"},
        {R"(..\core.exe)", ".."},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pathDirectory(c.path), c.expected);
    }
}

// A ".." cancels the element before it. With none left, it is dropped after a root but kept in a
// relative path: in "a\..\..\b" the first cancels "a" and the second stays, giving "..\b".
TEST(WinPathTest, CleanNormalisesSeparatorsAndDotElements) {
    const std::vector<PathCase> cases = {
        {"", "."},
        {"./", "."},
        {R"(C:\a\b)", R"(C:\a\b)"},
        {"C:/a//b/", R"(C:\a\b)"},
        {"a/./b/../c", R"(a\c)"},
        {R"(a\..)", "."},
        {R"(..\..\a)", R"(..\..\a)"},
        {R"(a\..\..\b)", R"(..\b)"},
        {R"(C:\)", R"(C:\)"},
        {R"(C:\..\..\a)", R"(C:\a)"},
        {R"(\..\a)", R"(\a)"},
        {"C:", "C:."},
        {R"(C:..\a)", R"(C:..\a)"},
        {R"(\\host\share)", R"(\\host\share)"},
        {R"(\\host\share\..\..\x)", R"(\\host\share\x)"},
        {"//host/share/a/./b", R"(\\host\share\a\b)"},
        {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cleanPath(c.path), c.expected);
    }
}

// Cleaning covers the joined text: "conf\..\.." plus the name becomes "..\wintun.dll". An empty
// directory adds no separator, since a leading one would turn the name into a path from the root.
TEST(WinPathTest, JoinPutsOneBackslashBetweenAndCleans) {
    struct JoinCase {
        std::string directory;
        std::string name;
        std::string expected;
    };
    const std::vector<JoinCase> cases = {
        {R"(C:\conf)", "wintun.dll", R"(C:\conf\wintun.dll)"},
        {R"(C:\conf\)", "wintun.dll", R"(C:\conf\wintun.dll)"},
        {"C:/conf//", "wintun.dll", R"(C:\conf\wintun.dll)"},
        {R"(C:\)", "wintun.dll", R"(C:\wintun.dll)"},
        {"", "wintun.dll", "wintun.dll"},
        {".", "wintun.dll", "wintun.dll"},
        {R"(conf\..\..)", "wintun.dll", R"(..\wintun.dll)"},
        {R"(\\host\share)", "wintun.dll", R"(\\host\share\wintun.dll)"},
        // A bare drive means its current directory, where the core will run.
        {"C:", "wintun.dll", "C:wintun.dll"},
    };
    for (const JoinCase& c : cases) {
        // Names both inputs, since several cases expect the same result and the result alone would
        // not tell which one failed.
        SCOPED_TRACE(c.directory + " + " + c.name);
        EXPECT_EQ(joinPath(c.directory, c.name), c.expected);
    }
}

}  // namespace
}  // namespace brimlox
