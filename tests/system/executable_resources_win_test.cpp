// The version information and the application manifest of both executables,
// read back the way Explorer and the loader find them: from the executables
// the build links and from the stripped copies that the release zip ships.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/system_error_win.h"
#include "base/unique_any.h"
#include "base/unique_handle_win.h"
#include "base/version.h"
#include "support/win_test_files.h"

namespace brimlox {
namespace {

using UniqueModule = UniqueAny<NullIsEmptyTraits<HMODULE, ::FreeLibrary>>;

// The build's copy and the stripped copy of one program differ only in `buildPath`; both must
// carry the same file name and description.
struct Executable {
    std::string buildPath;  // as CMake names it
    std::wstring fileName;
    std::wstring description;
};

// Lists each program twice, first as linked and then as staged for release, so a resource lost
// while stripping fails the tests.
std::vector<Executable> shippedExecutables() {
    const std::string stage = BRIMLOX_RELEASE_STAGE;
    std::vector<Executable> executables;
    // The explicit `std::string` gives both list elements one type; a string literal beside a
    // `std::string` would leave the list's type undeducible.
    for (const std::string& path : {std::string(BRIMLOX_SERVICE_EXE), stage + "/brimlox-tun-service.exe"})
        executables.push_back({path, L"brimlox-tun-service.exe", L"Brimlox TUN Service"});
    for (const std::string& path : {std::string(BRIMLOX_CLIENT_EXE), stage + "/brimlox-tun-client.exe"})
        executables.push_back({path, L"brimlox-tun-client.exe", L"Brimlox TUN Service client"});
    return executables;
}

std::wstring windowsPath(const Executable& executable) {
    return toWide(testsupport::windowsPathOfBuildFile(executable.buildPath));
}

// Returns the raw version block, or nothing if the file has none or cannot be read. Later queries
// return pointers into this block, so it must outlive them.
std::optional<std::vector<char>> versionInformation(const std::wstring& path) {
    DWORD unused = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &unused);
    if (size == 0) return std::nullopt;
    std::vector<char> block(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return std::nullopt;
    return block;
}

// A value of the U.S. English string table; VerQueryValueW counts the
// terminating NUL in the length, which is dropped here.
std::optional<std::wstring> versionString(std::vector<char>& block, const std::wstring& name) {
    // The table name is two hexadecimal numbers: 0409 is the language, U.S. English, and 04b0 is
    // code page 1200, Unicode.
    const std::wstring query = L"\\StringFileInfo\\040904b0\\" + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) return std::nullopt;
    // Copies the text out of the block. "Brimlox TUN Service" has 19 characters and is reported
    // with length 20, so one NUL is removed.
    std::wstring text(value, length);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

// The manifest the loader applies to a process of this executable: resource
// type RT_MANIFEST, identifier 1.
std::optional<std::string> manifest(const std::wstring& path, int& manifestCount) {
    // Mapped as data, the executable runs no code and its imports are not resolved. The resource
    // bytes lie inside this mapping, so `module` has to stay loaded until they are copied.
    UniqueModule module(
        ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    if (!module) return std::nullopt;
    // Set only after a successful load; when loading fails, the caller's value stays as it was.
    manifestCount = 0;
    ::EnumResourceNamesW(
        module.get(), RT_MANIFEST,
        [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
            // The callback is a plain function pointer and the lambda can capture nothing, so the
            // counter's address travels in the LONG_PTR parameter.
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&manifestCount));
    HRSRC found = ::FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_MANIFEST);
    if (found == nullptr) return std::nullopt;
    HGLOBAL loaded = ::LoadResource(module.get(), found);
    const void* bytes = loaded == nullptr ? nullptr : ::LockResource(loaded);
    if (bytes == nullptr) return std::nullopt;
    // Resource data has no terminating NUL, so the length comes from `SizeofResource`. The
    // returned string is a copy and survives the unloading of the module.
    return std::string(static_cast<const char*>(bytes), ::SizeofResource(module.get(), found));
}

TEST(ExecutableResourcesTest, VersionInformationCarriesTheServiceVersionAndNamesEachExecutable) {
    unsigned major = 0, minor = 0, patch = 0;
    const std::string version(kServiceVersion);
    ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch), 3) << version;

    for (const Executable& executable : shippedExecutables()) {
        SCOPED_TRACE(executable.buildPath);
        std::optional<std::vector<char>> block = versionInformation(windowsPath(executable));
        ASSERT_TRUE(block) << lastSystemError().message();

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(::VerQueryValueW(block->data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(fixed->dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
        EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(minor, major)));
        EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, patch)));
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
        EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
        EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

        const std::wstring wideVersion = toWide(version);
        const std::pair<const wchar_t*, std::wstring> strings[] = {
            {L"FileVersion", wideVersion},
            {L"ProductVersion", wideVersion},
            {L"FileDescription", executable.description},
            {L"ProductName", L"Brimlox TUN Service"},
            {L"OriginalFilename", executable.fileName},
            {L"LegalCopyright", L"Copyright (c) 2026 the brimlox-tun-service authors"},
        };
        for (const auto& [name, expected] : strings) {
            SCOPED_TRACE(fromWide(name));
            EXPECT_EQ(versionString(*block, name), std::optional<std::wstring>(expected));
        }
    }
}

TEST(ExecutableResourcesTest, TheManifestAsksForNoElevationAndDeclaresWindows10AndLongPaths) {
    const std::optional<std::string> source =
        testsupport::readWholeFile(toWide(testsupport::windowsPathOfBuildFile(BRIMLOX_MANIFEST_SOURCE)));
    ASSERT_TRUE(source);
    for (const char* setting :
         {R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
          R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
          R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)"})
        EXPECT_NE(source->find(setting), std::string::npos) << setting;

    for (const Executable& executable : shippedExecutables()) {
        SCOPED_TRACE(executable.buildPath);
        int manifestCount = -1;
        const std::optional<std::string> embedded = manifest(windowsPath(executable), manifestCount);
        ASSERT_TRUE(embedded) << lastSystemError().message();
        // Byte for byte the file in the source tree, and the only manifest:
        // a second one (a toolchain's default) would make the loader's choice
        // depend on its identifier.
        EXPECT_EQ(*embedded, *source);
        EXPECT_EQ(manifestCount, 1);
    }
}

}  // namespace
}  // namespace brimlox
