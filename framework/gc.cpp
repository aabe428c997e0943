#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "gc_internal.h"
#include "rtman_internal.h"
#include "thread_state.h"

namespace gc {

namespace {

constexpr char kSourceFile[] = "gc.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

// Set for the life of a collector thread.
thread_local constinit bool tlsCollectorThread QOX_TLS_MODEL = false;

}  // namespace

bool IsCollectorThread() noexcept { return tlsCollectorThread; }

std::atomic<GarbageCollector*> GarbageCollector::s_instance{nullptr};
std::mutex GarbageCollector::s_creationMutex;

IGarbageCollector::IGarbageCollector() noexcept = default;
IGarbageCollector::IGarbageCollector(const IGarbageCollector&) noexcept = default;
IGarbageCollector& IGarbageCollector::operator=(const IGarbageCollector&) noexcept = default;
IGarbageCollector::~IGarbageCollector() = default;

IGarbageCollector* GetGCInstance() {
    if (GarbageCollector* collector = GarbageCollector::GetExistingInstance()) {
        return collector;
    }
    return GarbageCollector::CreateGarbageCollectorInstance();
}

IGarbageCollector* GetRunningGCInstance() {
    if (GarbageCollector* collector = GarbageCollector::GetExistingInstance()) {
        return collector;
    }
    exceptions::RaiseException(exceptions::FatalError, "No garbage collector is running.",
                               Site("gc::GetRunningGCInstance"),
                               "Smart pointers must not be made, assigned or destroyed after the last "
                               "frwman::StopUsingQOX of the process.");
    return nullptr;
}

bool WaitUntilCollected(unsigned timeoutMilliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    // A started thread keeps the collector alive for the whole wait.
    GarbageCollector* collector = GarbageCollector::GetExistingInstance();
    if (collector == nullptr || IsCollectorThread() || !frwman::tlsGcRegistered || !collector->HasCollectorThread()) {
        return false;
    }
    return collector->WaitUntilCollected(deadline);
}

bool GarbageCollector::WaitUntilCollected(std::chrono::steady_clock::time_point deadline) noexcept {
    CollectWaiter* waiter = new (std::nothrow) CollectWaiter();
    if (waiter == nullptr) {
        return false;
    }
    try {
        queue.Emplace<CollectMarkMsg>(waiter, &queue, CollectMarkMsg::kFirst);
    } catch (...) {
        delete waiter;
        return false;
    }
    bool collected = false;
    try {
        collected = waiter->WaitUntil(deadline, queue);
    } catch (...) {
        // A wait the platform refuses ends as a timeout would.
    }
    waiter->Unref();
    return collected;
}

namespace {

// Registered once, after the first collector (and so the configuration record it reads) was made: it
// runs before static destruction takes the record away.
void StopCollectorAtExit() noexcept {
    if (GarbageCollector* collector = GarbageCollector::GetExistingInstance()) {
        collector->StopAtExit();
    }
}

}  // namespace

void GarbageCollector::StopAtExit() noexcept {
    if (IsCollectorThread()) {
        // exit called from a free callback: the thread ends with the process.
        queue.RequestAbandon();
        return;
    }
    queue.RequestAbandon();
    if (collectorThread.joinable()) {
        try {
            collectorThread.join();
        } catch (const std::system_error&) {
        }
    }
}

IGarbageCollector* GarbageCollector::CreateGarbageCollectorInstance() {
    std::lock_guard<std::mutex> lock(s_creationMutex);
    return CreateLocked();
}

GarbageCollector* GarbageCollector::AcquireInstanceForUser() {
    std::lock_guard<std::mutex> lock(s_creationMutex);
    GarbageCollector* collector = CreateLocked();
    // Under the creation mutex: the last Release decrements under it too and destroys the collector
    // before unlocking, so this count either keeps the collector alive or lands on a fresh one.
    collector->userCount.fetch_add(1, std::memory_order_acq_rel);
    return collector;
}

GarbageCollector* GarbageCollector::CreateLocked() {
    GarbageCollector* collector = s_instance.load(std::memory_order_relaxed);
    if (collector == nullptr) {
        QOX_TRACE_CALL(kSourceFile, "gc::GarbageCollector::CreateGarbageCollectorInstance");
        collector = new (std::nothrow) GarbageCollector();
        if (collector == nullptr) {
            exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                       Site("gc::GarbageCollector::CreateGarbageCollectorInstance"));
        }
        // release: a thread that sees the pointer sees the constructed collector.
        s_instance.store(collector, std::memory_order_release);
        static const bool s_exitHandler = std::atexit(&StopCollectorAtExit) == 0;
        (void)s_exitHandler;
    }
    return collector;
}

GarbageCollector::GarbageCollector() : tables(frwman::Configurations::GetInstance()) {
    QOX_TRACE_CALL(kSourceFile, "gc::GarbageCollector::GarbageCollector");
    try {
        collectorThread = std::thread([this] { GCThreadProc(); });
    } catch (const std::system_error& error) {
        // The collector still accepts registrations; without a thread they are never applied.
        std::string details;
        try {
            details = exceptions::GetSystemErrorDetails(error);
        } catch (...) {
        }
        exceptions::RecordExceptionNoThrow(exceptions::FatalError, "Fail on GC thread creation.",
                                           Site("gc::GarbageCollector::GarbageCollector"), details.c_str());
    }
}

GarbageCollector::~GarbageCollector() {
    QOX_TRACE_CALL(kSourceFile, "gc::GarbageCollector::~GarbageCollector");
    if (pendingException != nullptr) {
        pendingException->Release();
    }
    // Members go in reverse order: tables (managed blocks still registered are forgotten, no callback
    // runs), queue, thread object.
}

void GarbageCollector::GCThreadProc() noexcept {
    // 1. Register with the runtime manager, so that framework code run from free callbacks can trace
    //    and record errors.
    //    The thread counts as started, so that framework code that starts and stops the framework
    //    around its work (a destructor run by a free callback) does nothing here.
    tlsCollectorThread = true;
    exceptions::IException* failure = nullptr;
    rtman::IRuntimeManager* manager = nullptr;
    try {
        manager = rtman::GetRuntimeManagerInstance();
        manager->RegisterThread();
        frwman::tlsRuntimeManagerRegistered = true;
        frwman::tlsGcRegistered = true;
    } catch (...) {
        manager = nullptr;
        failure = TakeCaughtException(Site("gc::GarbageCollector::GCThreadProc"));
    }

    // 2. Apply messages until the stop has been requested and the queue drained.
    try {
        QOX_TRACE_CALL(kSourceFile, "gc::GarbageCollector::GCThreadProc");
        queue.PerformProcessing(tables);
    } catch (...) {
        exceptions::IException* caught = TakeCaughtException(Site("gc::GarbageCollector::GCThreadProc"));
        if (failure == nullptr) {
            failure = caught;
        } else if (caught != nullptr) {
            caught->Release();
        }
    }

    // 3. Keep the first error of this thread for the last Release to show: a failure that could not be
    //    caught any later, else the first exception thrown out of an execution, else the oldest
    //    exception recorded on this thread (in practice by free callbacks).
    exceptions::IException* thrown = queue.TakeFirstFailure();
    exceptions::IException* recorded = manager != nullptr ? manager->TakePendingException() : nullptr;
    for (exceptions::IException* candidate : {failure, thrown, recorded}) {
        if (candidate == nullptr) {
            continue;
        }
        if (pendingException == nullptr) {
            pendingException = candidate;
        } else {
            candidate->Release();
        }
    }

    // 4. Unregister. The pending exception has been taken out above, so unregistering discards
    //    nothing, and the runtime manager can go away with its last client thread.
    frwman::tlsGcRegistered = false;
    if (manager != nullptr) {
        frwman::tlsRuntimeManagerRegistered = false;
        try {
            manager->UnregisterThread();
        } catch (...) {
        }
    }
}

bool GarbageCollector::JoinCollectorThread() noexcept {
    if (!collectorThread.joinable()) {
        return true;
    }
    try {
        collectorThread.join();
        return true;
    } catch (const std::system_error&) {
        // In practice a Release on the collector thread itself. The thread keeps running on queue and
        // tables, so they must not be destroyed under it.
        collectorThread.detach();
        exceptions::RecordExceptionNoThrow(exceptions::FatalError, "The wait for the GC thread termination has failed.",
                                           Site("gc::GarbageCollector::~GarbageCollector"));
        return false;
    }
}

void GarbageCollector::AddRef() { userCount.fetch_add(1, std::memory_order_acq_rel); }

void GarbageCollector::Release() {
    exceptions::IException* toShow = nullptr;
    {
        // 1. The creation mutex is held from the decrement to the end of the destruction, so that no
        //    start can get hold of a collector that is shutting down (AcquireInstanceForUser).
        std::lock_guard<std::mutex> lock(s_creationMutex);
        if (userCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        // 2. Ask the thread to drain the queue (free callbacks run now) and end.
        queue.RequestStop();
        // 3. Wait for it, then take the error to show: it is shown after unlocking, as a dialog must not
        //    hold up every other start.
        const bool joined = JoinCollectorThread();
        if (joined) {
            toShow = std::exchange(pendingException, nullptr);
        }
        // 4. Forget the collector and destroy it, unless its thread could not be joined: that thread
        //    still runs on queue and tables, so they are left to it.
        s_instance.store(nullptr, std::memory_order_release);
        if (joined) {
            delete this;
        }
    }
    if (toShow != nullptr) {
        try {
            toShow->Show();
        } catch (...) {
        }
        toShow->Release();
    }
}

void GarbageCollector::UpdateReference(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress) {
    queue.Emplace<UpdateReferenceMsg>(sptrAddress, newPointedAddress);
}

void GarbageCollector::RegisterAddress(std::uintptr_t blockAddress, std::uintptr_t blockSize,
                                       FreeCallback freeCallback) {
    queue.Emplace<RegisterAddrMsg>(blockAddress, blockSize, freeCallback);
}

void GarbageCollector::RegisterSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) {
    queue.Emplace<RegisterSptrMsg>(sptrAddress, pointedAddress);
}

void GarbageCollector::UnregisterSptr(std::uintptr_t sptrAddress) { queue.Emplace<UnregisterSptrMsg>(sptrAddress); }

}  // namespace gc
