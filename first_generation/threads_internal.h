// Inside the work threads: the implementation of threads::IWorkThread and its thread procedure.
#ifndef QOX_X64_DBG_THREADS_INTERNAL_H_
#define QOX_X64_DBG_THREADS_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform.h"
#include "threads.h"

namespace threads {

// The controlling function of the work thread: registers the thread with the framework, runs the
// procedure, keeps what ended it and unregisters the thread. Returns the exit code.
std::uint32_t ThreadProcedure(void* object);

class WorkThread final : public IWorkThread {
public:
    // Creates the thread suspended. On failure the object has no thread and a fatal exception
    // "Runtime error: fail on thread creation." is recorded as the calling thread's error.
    WorkThread(void (*proc)(void*), void* param, int priority);
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    void Destroy() override;
    bool Start() override;
    bool Stop() override;
    bool WaitTermination() override;
    ThreadState GetState() override;
    std::uint32_t GetThreadID() override;
    exceptions::IException* GetException() override;

    bool HasThread() const noexcept { return thread != nullptr; }

    // Hands the kept exception over to the caller (once the thread has ended).
    exceptions::IException* TakeException() noexcept {
        exceptions::IException* taken = exception;
        exception = nullptr;
        return taken;
    }

    // For a thread that must end without running anything (its owner gives up before starting it):
    // the thread skips the framework start and the procedure, with exit code 0. Call before Start.
    void Abandon() noexcept { m_abandoned.store(true, std::memory_order_relaxed); }

private:
    friend std::uint32_t ThreadProcedure(void* object);
    ~WorkThread() override;

    void* param;
    std::unique_ptr<Internal::NativeThread> thread;
    // Written by the work thread once, before it ends; read by the owner after the end (the thread's
    // end synchronises the two).
    exceptions::IException* exception;
    void (*proc)(void*);
    // Relaxed: set before the start gate opens, which orders it.
    std::atomic<bool> m_abandoned{false};
};

}  // namespace threads

#endif  // QOX_X64_DBG_THREADS_INTERNAL_H_
