// The operating-system threads under the first generation's work threads: created suspended, resumed
// and suspended with a count as Windows counts, run at a priority given as a Windows thread priority,
// waited for, with an exit code readable after the end. The Linux code is in platform_linux.cpp.
#ifndef QOX_X64_DBG_PLATFORM_H_
#define QOX_X64_DBG_PLATFORM_H_

#include <cstdint>
#include <memory>

namespace threads::Internal {

class NativeThread {
public:
    using Procedure = std::uint32_t (*)(void* argument);

    // The result of Resume and Suspend on failure (all bits set, as Windows reports it).
    static constexpr std::uint32_t kCountFailed = 0xFFFFFFFFu;
    // The exit code while the thread has not ended.
    static constexpr std::uint32_t kStillActive = 259;

    // A new thread, suspended once (its procedure waits at a start gate until the count reaches 0).
    // priority is a Windows thread priority (THREAD_PRIORITY_IDLE … THREAD_PRIORITY_TIME_CRITICAL),
    // applied as the thread's nice value relative to the creator's; a value the process lacks the
    // privilege to set is ignored. Returns 0, or the error number of the failure (EINVAL for an unknown
    // priority, the error of pthread_create), leaving thread empty.
    static int Create(Procedure procedure, void* argument, int priority, std::unique_ptr<NativeThread>& thread);

    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;
    // Resumes the thread as often as needed, waits for it to end and releases it. Called on the thread
    // itself, it only detaches it.
    ~NativeThread();

    // Lowers the suspend count by one (a count of 0 stays 0) and returns the previous count; when it
    // reaches 0 the thread runs (it starts, or leaves the signal handler in which it waits).
    std::uint32_t Resume() noexcept;
    // Raises the suspend count by one and returns the previous count. Suspending a running thread
    // sends it a signal whose handler waits on a semaphore until resumed; the call returns once the
    // thread is stopped there. A thread suspended while it holds a lock (the allocator's included)
    // keeps it until resumed, as on Windows. kCountFailed when the thread has ended, or when called on
    // the thread itself.
    std::uint32_t Suspend() noexcept;
    // Waits without time-out for the thread to end. Returns 0, or EDEADLK when called on the thread
    // itself.
    int Wait() noexcept;
    // The procedure's result once the thread has ended, kStillActive before.
    std::uint32_t GetExitCode() const noexcept;
    // The thread's identifier (gettid), known from creation on.
    std::uint32_t GetId() const noexcept;
    bool IsCallingThread() const noexcept;

    struct State;

private:
    explicit NativeThread(std::shared_ptr<State> state) noexcept;
    std::shared_ptr<State> m_state;
};

}  // namespace threads::Internal

#endif  // QOX_X64_DBG_PLATFORM_H_
