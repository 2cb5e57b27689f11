#pragma once

#include <exception>

namespace brimlox {

// What the exception being handled says, for a thread's edge that catches
// everything: a standard exception's what(), "unknown exception" for any
// other. Only for a catch block; the text lives as long as the exception.
inline const char* currentFaultText() noexcept {
    try {
        throw;
    } catch (const std::exception& fault) {
        return fault.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace brimlox
