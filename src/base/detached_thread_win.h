#pragma once

#include <functional>

#include "base/error.h"

namespace brimlox {

// Starts body on a thread of its own that nobody joins; the thread ends when
// body returns. The thread is made with CreateThread rather than std::thread:
// under Wine, a std::thread started while another thread was ending was seen
// not to run for as long as its client waited (the MinGW thread library
// starts its threads suspended and resumes them). Nothing body throws leaves
// the thread. Fails, without running body, when no thread can be made.
Error startDetachedThread(std::function<void()> body);

}  // namespace brimlox
