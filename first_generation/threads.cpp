// The first generation's work threads: CreateWorkThreadInstance and the operations of
// threads::WorkThread over the native threads, and the thread procedure that registers the thread
// with the framework and keeps what ended the client's procedure. Failures of the operations are
// recorded as the calling thread's error.
#include "threads.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "dll_management.h"
#include "dll_management_internal.h"
#include "exceptions_internal.h"
#include "runtime_management_internal.h"
#include "threads_internal.h"

namespace threads {
namespace {

constexpr const wchar_t kFile[] = L"threads.cpp";
constexpr const wchar_t kCreateSignature[] =
    L"class threads::IWorkThread *__cdecl threads::CreateWorkThreadInstance(void (__cdecl *)(void *),void *,int)";
constexpr const wchar_t kConstructSignature[] =
    L"__cdecl threads::WorkThread::WorkThread(void (__cdecl *)(void *),void *,int)";
constexpr const wchar_t kDestructSignature[] = L"__cdecl threads::WorkThread::~WorkThread(void)";
constexpr const wchar_t kStartSignature[] = L"bool __cdecl threads::WorkThread::Start(void)";
constexpr const wchar_t kStopSignature[] = L"bool __cdecl threads::WorkThread::Stop(void)";
constexpr const wchar_t kWaitSignature[] = L"bool __cdecl threads::WorkThread::WaitTermination(void)";
constexpr const wchar_t kProcedureSignature[] = L"unsigned int __cdecl threads::ThreadProcedure(void *)";

// Records a fatal error of this module as the calling thread's error. Recording must not fail the
// operation a second way: when even the exception cannot be made, the failure is reported by the
// result alone.
void RecordFatal(const wchar_t* what, const wchar_t* function, unsigned long line, const std::wstring& details) {
    try {
        runtime_management::ErrorKeeper().Record(
            exceptions::CreateException(what, true, function, kFile, line, details.c_str(), nullptr));
    } catch (const std::bad_alloc&) {
    }
}

// "call: system text" for the details of a failed system call.
std::wstring CallDetails(const wchar_t* call, int errorNumber) {
    char buffer[256];
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return std::wstring(call) + L": " + dll_management::Internal::WidenUtf8(text, std::strlen(text));
}

// Takes what escaped the procedure (or the framework's start) on the work thread and records it as
// the work thread's error, behind anything recorded there before.
void RecordEscaped(std::exception_ptr escaped) {
    try {
        std::rethrow_exception(escaped);
    } catch (exceptions::IException* raised) {
        runtime_management::ErrorKeeper().Record(raised);
    } catch (const std::exception& standard) {
        const std::wstring what = dll_management::Internal::WidenUtf8(standard.what());
        runtime_management::ErrorKeeper().Record(
            exceptions::CreateException(what.c_str(), true, kProcedureSignature, kFile, __LINE__, L"", nullptr));
    } catch (...) {
        runtime_management::ErrorKeeper().Record(
            exceptions::CreateException(L"Runtime error: an unexpected exception has been caught.", true,
                                        kProcedureSignature, kFile, __LINE__, L"", nullptr));
    }
}

}  // namespace

IWorkThread::IWorkThread() = default;
IWorkThread::IWorkThread(const IWorkThread&) = default;
IWorkThread& IWorkThread::operator=(const IWorkThread&) = default;

IWorkThread* CreateWorkThreadInstance(void (*proc)(void*), void* param, int priority) {
    const runtime_management::TracedCall trace(kCreateSignature);
    runtime_management::ErrorKeeper keeper;
    // 1. An error nobody has taken fails the creation before any thread exists, so that no procedure
    //    runs for a creation that reports failure.
    if (keeper.Get() != nullptr) {
        return nullptr;
    }
    // 2. The object and its suspended thread.
    WorkThread* object = new (std::nothrow) WorkThread(proc, param, priority);
    // 3. The construction's failure is recorded by now.
    if (keeper.Get() != nullptr) {
        if (object != nullptr) {
            object->Destroy();
        }
        return nullptr;
    }
    // 4. No memory for the object.
    if (object == nullptr) {
        RecordFatal(L"Runtime error: memory allocation has failed.", kCreateSignature, __LINE__, L"");
        return nullptr;
    }
    return object;
}

WorkThread::WorkThread(void (*procedure)(void*), void* argument, int priority)
    : param(argument), exception(nullptr), proc(procedure) {
    const runtime_management::TracedCall trace(kConstructSignature);
    const int error = Internal::NativeThread::Create(&ThreadProcedure, this, priority, thread);
    if (error != 0) {
        RecordFatal(L"Runtime error: fail on thread creation.", kConstructSignature, __LINE__,
                    CallDetails(L"pthread_create", error));
    }
}

WorkThread::~WorkThread() {
    const runtime_management::TracedCall trace(kDestructSignature);
    if (thread != nullptr) {
        // Resumes a thread never started or suspended, so that the wait ends, and waits for it.
        thread.reset();
    }
    if (exception != nullptr) {
        exception->Destroy();
    }
}

void WorkThread::Destroy() { delete this; }

bool WorkThread::Start() {
    const runtime_management::TracedCall trace(kStartSignature);
    if (thread == nullptr || thread->Resume() == Internal::NativeThread::kCountFailed) {
        RecordFatal(L"Runtime error: it has not been possible to resume the thread.", kStartSignature, __LINE__,
                    CallDetails(L"sem_post", ESRCH));
        return true;
    }
    return false;
}

bool WorkThread::Stop() {
    const runtime_management::TracedCall trace(kStopSignature);
    if (thread == nullptr || thread->Suspend() == Internal::NativeThread::kCountFailed) {
        const int reason = thread != nullptr && thread->IsCallingThread() ? EDEADLK : ESRCH;
        RecordFatal(L"Runtime error: it has not been possible to suspend the thread.", kStopSignature, __LINE__,
                    CallDetails(L"pthread_kill", reason));
        return true;
    }
    return false;
}

bool WorkThread::WaitTermination() {
    const runtime_management::TracedCall trace(kWaitSignature);
    const int error = thread != nullptr ? thread->Wait() : ESRCH;
    if (error != 0) {
        RecordFatal(L"Runtime error: the wait for a thread termination has failed.", kWaitSignature, __LINE__,
                    CallDetails(L"pthread_join", error));
        return true;
    }
    return false;
}

ThreadState WorkThread::GetState() {
    if (thread == nullptr) {
        return ThreadState::Unknown;
    }
    return thread->GetExitCode() == STILL_ACTIVE ? ThreadState::Running : ThreadState::Finished;
}

std::uint32_t WorkThread::GetThreadID() { return thread != nullptr ? thread->GetId() : 0; }

exceptions::IException* WorkThread::GetException() { return exception; }

std::uint32_t ThreadProcedure(void* object) {
    auto* self = static_cast<WorkThread*>(object);
    // 1. Exit code 0 unless something escapes.
    std::uint32_t exitCode = 0;
    if (self->m_abandoned.load(std::memory_order_relaxed)) {
        return exitCode;
    }
    // 2. Register the thread with the framework. What its start throws ends the thread with exit code
    //    1, without the procedure; the error is kept like one of the procedure's.
    bool startFailed = false;
    try {
        startFailed = dll_management::StartUsingQOX();
    } catch (...) {
        try {
            RecordEscaped(std::current_exception());
        } catch (...) {
        }
        self->exception = runtime_management::ErrorKeeper().Extract();
        dll_management::StopUsingQOX();
        return 1;
    }
    if (startFailed) {
        return exitCode;
    }
    try {
        // 3. Trace the call, 4. run the procedure, keeping what escapes it.
        const runtime_management::TracedCall trace(kProcedureSignature);
        try {
            self->proc(self->param);
        } catch (...) {
            exitCode = 1;
            RecordEscaped(std::current_exception());
        }
    } catch (...) {
        // Recording the failure failed (no memory): the exit code still tells.
        exitCode = 1;
    }
    // 5. What the work thread recorded goes with the object; 6. leave the framework.
    self->exception = runtime_management::ErrorKeeper().Extract();
    dll_management::StopUsingQOX();
    return exitCode;
}

}  // namespace threads
