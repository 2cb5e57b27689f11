#include "core/held_path_win.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/process_image_win.h"
#include "base/system_error_win.h"
#include "base/text.h"
#include "base/unique_handle_win.h"
#include "core/core_files_win.h"
#include "core/file_security_win.h"

namespace brimlox {
namespace {

class WindowsHeldPath final : public HeldPath {
public:
    WindowsHeldPath(UniqueFileHandle handle, ObjectKind kind) : handle_(std::move(handle)), kind_(kind) {}

    Result<ObjectSecurity> security() override { return readObjectSecurity(handle_.get()); }

    Result<std::size_t> read(std::uint64_t offset, std::span<char> buffer) override {
        if (kind_ != ObjectKind::File) return Error::failure("a folder holds no bytes to read");
        // The handle is synchronous: the offset travels in the OVERLAPPED,
        // so that reads from several places never share a file position.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD read = 0;
        const DWORD wanted =
            static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
        if (!::ReadFile(handle_.get(), buffer.data(), wanted, &read, &at)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) return std::size_t{0};
            return systemError(error);
        }
        return static_cast<std::size_t>(read);
    }

private:
    UniqueFileHandle handle_;
    const ObjectKind kind_;
};

}  // namespace

Result<std::unique_ptr<HeldPath>> holdFileOrFolder(const std::string& fullPath, ObjectKind kind) {
    const bool folder = kind == ObjectKind::Folder;
    // Reading is all the service asks, and all it shares besides writing:
    // without FILE_SHARE_DELETE nobody can delete, rename or move another
    // object over this one while it is held. A folder opens with backup
    // semantics, for its listing and its descriptor.
    const DWORD access = folder ? FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE : GENERIC_READ;
    UniqueFileHandle handle(::CreateFileW(toWide(fullPath).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
    if (!handle) return lastSystemError();
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information)) return lastSystemError();
    const bool isFolder = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (isFolder != folder) return Error::failure(folder ? "it is a file, not a folder" : "it is a folder, not a file");
    return std::unique_ptr<HeldPath>(std::make_unique<WindowsHeldPath>(std::move(handle), kind));
}

Result<std::vector<NamedProcess>> listProcessesNamed(const std::string& imageName) {
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return lastSystemError();
    const DWORD self = ::GetCurrentProcessId();
    std::vector<NamedProcess> found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self || !sameFileName(fromWide(entry.szExeFile), imageName)) continue;
        NamedProcess process;
        process.id = entry.th32ProcessID;
        UniqueHandle opened(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (opened) {
            // Read through the handle that holds it: the path is this process's.
            if (const Result<std::wstring> image = processImagePath(opened.get()); image.ok()) {
                process.imagePath = fromWide(*image);
            }
            process.hold = std::shared_ptr<const void>(std::make_shared<UniqueHandle>(std::move(opened)));
        }
        found.push_back(std::move(process));
    }
    return found;
}

}  // namespace brimlox
