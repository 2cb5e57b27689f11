#pragma once

#include <windows.h>

namespace brimlox {

// One overlapped operation as the completion port hands it back: the
// OVERLAPPED comes first, so the record is found from the pointer the port
// returns, and the kind says which owner's record it is (ownedBy). The
// system owns the record from the call that starts the operation until its
// completion has been taken from the port, so it never moves in between.
struct IoOperation {
    enum class Kind { Connect, Read, Write };

    OVERLAPPED overlapped{};
    Kind kind = Kind::Read;

    static IoOperation* from(OVERLAPPED* overlapped) noexcept {
        return CONTAINING_RECORD(overlapped, IoOperation, overlapped);
    }
};

// An operation that knows whose it is. Owner says which kinds it takes, in
// `static bool owns(IoOperation::Kind)`, so a completion reaches its owner
// only through ownedBy, which checks the kind.
template <typename Owner>
struct OwnedOperation : IoOperation {
    Owner* owner = nullptr;
};

// The owner of a completed operation, or null when the operation is another
// kind's.
template <typename Owner>
Owner* ownedBy(IoOperation& operation) noexcept {
    if (!Owner::owns(operation.kind)) return nullptr;
    return static_cast<OwnedOperation<Owner>&>(operation).owner;
}

}  // namespace brimlox
