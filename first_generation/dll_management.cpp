// The first generation's start and stop: InitializeQOX (load the configuration, let the modules read
// their constants, register the thread), StartUsingQOX / StopUsingQOX / FinalizeQOX and the thread's
// registration flags. The loader is in dll_management_config.cpp, the text helpers in
// dll_management_text.cpp.
#include "dll_management.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <exception>
#include <string>

#include "CTL/array.h"
#include "dll_management_internal.h"
#include "exceptions_internal.h"
#include "garbage_collection_internal.h"
#include "runtime_management_internal.h"

namespace dll_management {
namespace {

constexpr const wchar_t kSourceFile[] = L"dll_management.cpp";

}  // namespace

// Per-thread registration flags, false at thread start, and the collector the thread counted itself
// with (so that its stop never has to look the collector up while a last release is destroying it).
static thread_local bool tlsRuntimeManagerRegistered = false;
static thread_local bool tlsGcRegistered = false;
static thread_local garbage_collection::IGarbageCollector* tlsCollector = nullptr;

constexpr const wchar_t kInitializeSignature[] = L"bool __cdecl dll_management::InitializeQOX(const wchar_t *)";

bool InitializeQOX(const wchar_t* path) {
    try {
        {
            // 1. Load, 2. let the modules read their constants, 3. drop the loader.
            const XmlConfigLoader loader(std::wstring(path != nullptr ? path : L""));
            exceptions::Internal::Initialize(loader);
            runtime_management::Internal::Initialize(loader);
            garbage_collection::Internal::Initialize(loader);
        }
        // 4. Start the framework on this thread.
        return StartUsingQOX();
    } catch (exceptions::IException* raised) {
        // 5. Whatever went wrong is shown here; the caller gets the result only. Showing may need
        //    memory there is not: nothing escapes, and the exception goes whatever happens.
        exceptions::IException* onFlight = exceptions::ExtractExceptionsFromChannel();
        bool raisedIsInner = false;
        for (const exceptions::IException* e = onFlight; e != nullptr && e != raised; e = e->GetInnerException()) {
            raisedIsInner = e->GetInnerException() == raised;
        }
        exceptions::IException* toShow = raisedIsInner ? onFlight : raised;
        if (onFlight != nullptr && onFlight != toShow) {
            onFlight->Destroy();
        }
        try {
            toShow->Show();
        } catch (...) {
        }
        toShow->Destroy();
    } catch (const std::exception& standard) {
        try {
            const std::size_t length = std::strlen(standard.what());
            ctl::Array<wchar_t> text(length + 1);
            const std::wstring what = Internal::WidenUtf8(standard.what(), length);
            std::wmemcpy(text.GetPtr(), what.c_str(), std::min<std::size_t>(what.size() + 1, length + 1));
            text(length) = L'\0';
            exceptions::ShowException(text.GetPtr(), true, kInitializeSignature, kSourceFile, __LINE__, L"", nullptr);
        } catch (...) {
            // Even the report could not be made (no memory); the result still tells.
        }
    } catch (...) {
        try {
            exceptions::ShowException(L"Runtime error: an unexpected exception has been caught.", true,
                                      kInitializeSignature, kSourceFile, __LINE__, L"", nullptr);
        } catch (...) {
        }
    }
    if (exceptions::IException* left = exceptions::ExtractExceptionsFromChannel()) {
        left->Destroy();
    }
    return true;
}

void FinalizeQOX() { StopUsingQOX(); }

bool StartUsingQOX() {
    // A second registration would count the thread twice with the collector, which would then never
    // reach its last release.
    if (tlsRuntimeManagerRegistered || tlsGcRegistered) {
        return false;
    }
    // 1. The thread's identifier.
    const auto threadId = static_cast<std::uint32_t>(gettid());
    try {
        // 2. The runtime manager, created and counted in one step.
        runtime_management::Internal::RegisterCallingThread();
        tlsRuntimeManagerRegistered = true;
        // 3. The collector, likewise; null when it could not be created (the reason is recorded).
        tlsCollector = garbage_collection::Internal::AcquireGarbageCollector(threadId);
        tlsGcRegistered = tlsCollector != nullptr;
    } catch (...) {
        // Half a start would keep the services alive for a thread that believes it failed.
        StopUsingQOX();
        throw;
    }
    // 4. A service that failed for this thread recorded why.
    runtime_management::IRuntimeManager* manager = runtime_management::GetRuntimeManagerInstance();
    if (manager->GetThreadError() == nullptr && tlsGcRegistered) {
        return false;
    }
    // 5. Show it and leave.
    manager->ShowThreadError();
    StopUsingQOX();
    return true;
}

void StopUsingQOX() {
    // 1. The collector first: its last release has the work thread, itself registered with the
    //    runtime manager, unregister before the manager goes.
    if (tlsGcRegistered) {
        tlsGcRegistered = false;
        garbage_collection::IGarbageCollector* collector = tlsCollector;
        tlsCollector = nullptr;
        collector->Release(static_cast<std::uint32_t>(gettid()));
    }
    // 2. The runtime manager, which discards the thread's call stack and recorded error.
    if (tlsRuntimeManagerRegistered) {
        tlsRuntimeManagerRegistered = false;
        runtime_management::GetRuntimeManagerInstance()->UnregisterThread();
    }
}

bool IsRuntimeManagerReady() { return tlsRuntimeManagerRegistered; }

bool IsGarbageCollectorReady() { return tlsGcRegistered; }

}  // namespace dll_management
