#pragma once

#include <windows.h>

namespace brimlox {

// One overlapped operation as the completion port hands it back: the
// OVERLAPPED comes first, so the record is found from the pointer the port
// returns, and the kind and owner say who continues from it. The system
// owns the record from the call that starts the operation until its
// completion has been taken from the port, so it never moves in between.
struct IoOperation {
    enum class Kind { Connect, Read, Write };

    OVERLAPPED overlapped{};
    Kind kind = Kind::Read;
    void* owner = nullptr;

    static IoOperation* from(OVERLAPPED* overlapped) noexcept {
        return CONTAINING_RECORD(overlapped, IoOperation, overlapped);
    }
};

}  // namespace brimlox
