#include "support/child_process_win.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <atomic>

#include "base/system_error_win.h"
#include "support/win_test_files.h"

namespace brimlox::testsupport {

struct ChildProcess::Capture {
    mutable std::mutex mutex;
    // Notified after each append and once at the end. It is mutable, like the mutex, so that
    // readers holding a const Capture can wait.
    mutable std::condition_variable changed;
    std::string bytes;   // guarded by mutex
    // Also set when a drain gives up or a read fails, so it means that no more bytes will come,
    // not that the stream was complete.
    bool ended = false;  // guarded by mutex
    // Set before the capture starts, then only read: takes the pieces
    // instead of `bytes`.
    std::function<void(std::string_view)> pieces;
};

namespace {

// A child that prints fast (a service logging a burst of events, a core
// relaying long lines) writes under its own console lock: large reads into a
// large pipe keep it from waiting on this side.
constexpr DWORD kCaptureBuffer = 1 << 20;
constexpr std::size_t kCaptureChunk = 1 << 16;

// Quotes one argument by the rule CommandLineToArgvW reverses.
std::string quoteArgument(const std::string& arg) {
    // An empty argument needs quotes, or it would vanish from the command line. Backslashes alone
    // need none, since they are special only before a quote.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, plus one to escape the quote itself: a\"b has
        // one, so three are written and the result is "a\\\"b".
        if (c == '"') backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

// Reads one stream until its writers have all closed it, or until `stop` is
// set: a grandchild may hold the pipe long after the child has ended, so the
// read is overlapped and given up on request.
void drain(const UniqueFileHandle& readEnd, HANDLE stop, ChildProcess::Capture& capture) {
    UniqueHandle readDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<char> chunk(kCaptureChunk);
    // Without an event nothing is read, but the code after the loop still marks the capture as
    // ended, so nobody waits for it in vain.
    while (readDone) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = readDone.get();
        DWORD got = 0;
        if (!::ReadFile(readEnd.get(), chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &overlapped)) {
            if (::GetLastError() != ERROR_IO_PENDING) break;
            const HANDLE waits[] = {readDone.get(), stop};
            // After a stop the cancelled read must be waited for: until it completes, the system
            // may still write to chunk and overlapped, which are locals here.
            if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                ::CancelIoEx(readEnd.get(), &overlapped);
                ::GetOverlappedResult(readEnd.get(), &overlapped, &got, TRUE);
                break;
            }
        }
        // Once the last writer has closed the pipe, the read fails, and this is the normal way
        // out.
        if (!::GetOverlappedResult(readEnd.get(), &overlapped, &got, TRUE) || got == 0) break;
        if (capture.pieces) {
            // Called without the mutex held. The view is valid only during the call, because the
            // next read reuses the chunk.
            capture.pieces(std::string_view(chunk.data(), got));
            continue;
        }
        std::lock_guard lock(capture.mutex);
        capture.bytes.append(chunk.data(), got);
        capture.changed.notify_all();
    }
    std::lock_guard lock(capture.mutex);
    capture.ended = true;
    capture.changed.notify_all();
}

// A pipe whose read end takes overlapped reads (an anonymous pipe does not),
// with an inheritable write end for the child.
Error overlappedPipe(UniqueFileHandle& readEnd, UniqueFileHandle& writeEnd) {
    static std::atomic<unsigned long> serial{0};
    // The process id keeps concurrent test processes apart and the serial keeps the pipes of one
    // process apart. If the name is taken all the same, FILE_FLAG_FIRST_PIPE_INSTANCE makes the
    // creation fail.
    const std::wstring name = L"\\\\.\\pipe\\brimlox-test-capture-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++serial);
    readEnd.reset(
        ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, kCaptureBuffer, 0, nullptr));
    if (!readEnd) return lastSystemError();
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    writeEnd.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!writeEnd) return lastSystemError();
    return {};
}

// The thread shares ownership of the capture, so a ChildProcess can be moved while it runs. The
// stop handle is only borrowed: its owner must join the thread before closing it.
Result<OwnedThread> startDrain(UniqueFileHandle readEnd, HANDLE stop,
                               const std::shared_ptr<ChildProcess::Capture>& capture) {
    return OwnedThread::start([readEnd = std::make_shared<UniqueFileHandle>(std::move(readEnd)), stop, capture] {
        drain(*readEnd, stop, *capture);
    });
}

std::string wholeCapture(const ChildProcess::Capture& capture) {
    std::unique_lock lock(capture.mutex);
    // After 30 seconds this gives up and returns what has arrived, which may be only part of the
    // stream.
    capture.changed.wait_for(lock, std::chrono::seconds(30), [&] { return capture.ended; });
    return capture.bytes;
}

}  // namespace

std::string toWindowsPath(const std::string& buildPath) {
    // A Windows path ("C:\...") is used as it is.
    if (buildPath.empty() || buildPath.front() != '/') return buildPath;
    return testsupport::windowsPathOfBuildFile(buildPath);
}

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
    return start(program, args, Options{});
}

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                         const Options& options) {
    std::string commandLine = quoteArgument(program);
    for (const std::string& arg : args) commandLine += " " + quoteArgument(arg);
    return startCommandLine(std::wstring(), toWide(commandLine), options);
}

Result<ChildProcess> ChildProcess::startCommandLine(const std::wstring& application, std::wstring commandLine,
                                                    const Options& options, Pieces pieces) {
    UniqueFileHandle outRead, outWrite, errRead, errWrite;
    if (const Error made = overlappedPipe(outRead, outWrite); made.failed()) return made;
    if (const Error made = overlappedPipe(errRead, errWrite); made.failed()) return made;

    UniqueFileHandle input;
    if (!options.standardInputFile.empty()) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        input.reset(::CreateFileW(options.standardInputFile.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable,
                                  OPEN_EXISTING, 0, nullptr));
        if (!input) return lastSystemError();
    }
    // Only the two write ends pass to the child, and the input file when given.
    std::vector<HANDLE> inherited{outWrite.get(), errWrite.get()};
    if (input) inherited.push_back(input.get());
    SIZE_T attributeSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<std::uint64_t> attributeStorage((attributeSize + 7) / 8);
    auto* storage = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
    if (!::InitializeProcThreadAttributeList(storage, 1, 0, &attributeSize)) return lastSystemError();
    const InitializedAttributeList attributes(storage);
    if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return lastSystemError();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = outWrite.get();
    startup.StartupInfo.hStdError = errWrite.get();
    startup.StartupInfo.hStdInput = input ? input.get() : nullptr;
    startup.lpAttributeList = attributes.get();
    PROCESS_INFORMATION info{};
    const wchar_t* const applicationName = application.empty() ? nullptr : application.c_str();
    const wchar_t* const directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    std::wstring environment = options.environment;
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | options.creationFlags;
    if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    if (!::CreateProcessW(applicationName, commandLine.data(), nullptr, nullptr, TRUE, flags,
                          environment.empty() ? nullptr : environment.data(), directory, &startup.StartupInfo, &info))
        return lastSystemError();
    UniqueHandle thread(info.hThread);

    ChildProcess child;
    child.process_ = UniqueHandle(info.hProcess);
    child.processId_ = info.dwProcessId;
    child.output_ = std::make_shared<Capture>();
    child.error_ = std::make_shared<Capture>();
    child.output_->pieces = std::move(pieces.output);
    child.error_->pieces = std::move(pieces.error);
    outWrite.reset();
    errWrite.reset();
    child.stopCapture_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!child.stopCapture_) return lastSystemError();
    Result<OwnedThread> outputDrain = startDrain(std::move(outRead), child.stopCapture_.get(), child.output_);
    if (outputDrain.failed()) return outputDrain.error();
    child.outputDrain_ = std::move(*outputDrain);
    Result<OwnedThread> errorDrain = startDrain(std::move(errRead), child.stopCapture_.get(), child.error_);
    if (errorDrain.failed()) return errorDrain.error();
    child.errorDrain_ = std::move(*errorDrain);
    return child;
}

ChildProcess::~ChildProcess() { end(); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this == &other) return *this;
    // The old drains use the old stop event, so they must be joined before it is replaced.
    end();
    process_ = std::move(other.process_);
    processId_ = other.processId_;
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
    stopCapture_ = std::move(other.stopCapture_);
    outputDrain_ = std::move(other.outputDrain_);
    errorDrain_ = std::move(other.errorDrain_);
    return *this;
}

void ChildProcess::end() noexcept {
    terminate();
    // Without this, the joins could wait for as long as a grandchild keeps a pipe open.
    if (stopCapture_) ::SetEvent(stopCapture_.get());
    outputDrain_.join();
    errorDrain_.join();
}

void ChildProcess::terminate() {
    if (!process_) return;
    // A process that has already ended keeps its own exit code; one ended here reports 1.
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_.get(), 1);
        ::WaitForSingleObject(process_.get(), 10'000);
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(output_->mutex);
    // Searches everything captured so far, so text that arrived earlier counts and text split
    // between two reads is still found. If the stream ends without it, the wait still runs to the
    // time-out.
    return output_->changed.wait_for(lock, timeout, [&] { return output_->bytes.find(text) != std::string::npos; });
}

std::optional<DWORD> ChildProcess::waitForExit(std::chrono::milliseconds timeout) const {
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return {};
    // Asked only after the wait succeeded, so a code of 259 is a real exit code and not
    // STILL_ACTIVE.
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
}

std::string ChildProcess::outputSoFar() const {
    std::lock_guard lock(output_->mutex);
    return output_->bytes;
}

// Waits for the stream to end, not for the process: a grandchild holding the write end delays the
// result.
std::string ChildProcess::standardOutput() const { return wholeCapture(*output_); }

std::string ChildProcess::standardError() const { return wholeCapture(*error_); }

}  // namespace brimlox::testsupport
