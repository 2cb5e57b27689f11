#include "pipe/read_parker_win.h"

#include <utility>

#include "base/system_error_win.h"

namespace brimlox {

namespace {

using ParkerWork = std::function<void()>;

void CALLBACK runPostedWork(ULONG_PTR parameter) noexcept {
    std::unique_ptr<ParkerWork> work(reinterpret_cast<ParkerWork*>(parameter));
    (*work)();
}

}  // namespace

DWORD WINAPI ReadParker::run(void* parameter) noexcept {
    auto* parker = static_cast<ReadParker*>(parameter);
    // Posted work runs here, between alertable sleeps, until asked to stop.
    while (!parker->stopping_.load()) ::SleepEx(INFINITE, TRUE);
    return 0;
}

Result<std::unique_ptr<ReadParker>> ReadParker::start() {
    auto parker = std::make_unique<ReadParker>(StartKey{});
    parker->thread_.reset(::CreateThread(nullptr, 0, run, parker.get(), 0, nullptr));
    if (!parker->thread_) return lastSystemError();
    return parker;
}

ReadParker::~ReadParker() {
    if (!thread_) return;
    // The stop is posted like any work, so work posted before it runs first.
    stopping_.store(true);
    ::QueueUserAPC([](ULONG_PTR) {}, thread_.get(), 0);
    ::WaitForSingleObject(thread_.get(), INFINITE);
}

Error ReadParker::post(std::function<void()> work) {
    auto owned = std::make_unique<ParkerWork>(std::move(work));
    if (!::QueueUserAPC(runPostedWork, thread_.get(), reinterpret_cast<ULONG_PTR>(owned.get())))
        return lastSystemError();
    owned.release();  // the parker's thread owns it now
    return {};
}

}  // namespace brimlox
