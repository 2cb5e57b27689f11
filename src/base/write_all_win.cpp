#include "base/write_all_win.h"

#include "base/system_error_win.h"
#include "base/write_in_pieces.h"

namespace brimlox {

Error writeAll(HANDLE handle, std::string_view bytes) {
    return writeInPieces(bytes, [handle](std::string_view piece) -> Result<std::size_t> {
        DWORD written = 0;
        if (!::WriteFile(handle, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr))
            return lastSystemError();
        return static_cast<std::size_t>(written);
    });
}

}  // namespace brimlox
