#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "gc_internal.h"
#include "platform.h"
#include "rtman_internal.h"
#include "thread_state.h"

namespace gc {

namespace {

constexpr char kSourceFile[] = "gc.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

// The collector whose thread this is, for the life of that thread. The free callbacks it runs send
// their messages to it, also while it is shutting down and no longer published (a start meanwhile
// publishes a fresh collector, which must not get them).
thread_local constinit GarbageCollector* tlsOwnCollector QOX_TLS_MODEL = nullptr;

// The log that this thread's sends go to, and the generation it was cached in.
struct SendTarget {
    ThreadLog* log = nullptr;
    std::uint64_t generation = 0;
};
thread_local constinit SendTarget tlsSend QOX_TLS_MODEL;

[[noreturn]] void RaiseNotRunning() {
    exceptions::RaiseException(exceptions::FatalError, "No garbage collector is running.",
                               Site("gc::GetRunningGCInstance"),
                               "Smart pointers must not be made, assigned or destroyed after the last "
                               "frwman::StopUsingQOX of the process.");
    std::abort();  // RaiseException does not return
}

// A send when the cached log is not good: the thread's first send, the first after the collector
// changed, every send of a collector thread while its collector drains. `raise`: whether a missing
// collector is an error (else the message is dropped).
[[gnu::noinline]] void SendSlow(MessageKind kind, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c, bool raise) {
    // The generation first: if the collector changes after it is read, the cached log is stale at once.
    const std::uint64_t generation = GarbageCollector::s_generation.load(std::memory_order_acquire);
    GarbageCollector* published = GarbageCollector::GetExistingInstance();
    GarbageCollector* collector = tlsOwnCollector != nullptr ? tlsOwnCollector : published;
    if (collector == nullptr) {
        if (raise) {
            RaiseNotRunning();
        }
        return;
    }
    ThreadLog& log = collector->GetQueue().LogOfThisThread();
    if (collector == published) {
        tlsSend = SendTarget{&log, generation};
    }
    log.Append(kind, a, b, c);
}

[[gnu::always_inline]] inline void Send(MessageKind kind, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c,
                                        bool raise) {
    const SendTarget target = tlsSend;
    // Relaxed: a stale view only takes the slow road, which reads it again with acquire.
    if (target.generation == GarbageCollector::s_generation.load(std::memory_order_relaxed)) [[likely]] {
        target.log->Append(kind, a, b, c);
        return;
    }
    SendSlow(kind, a, b, c, raise);
}

}  // namespace

void ForgetThreadSendTarget() noexcept { tlsSend = SendTarget{}; }

void SendRegisterBlock(std::uintptr_t blockAddress, std::uintptr_t blockSize, FreeCallback freeCallback) {
    Send(MessageKind::kRegisterAddr, blockAddress, blockSize, reinterpret_cast<std::uintptr_t>(freeCallback), true);
}

void SendRegisterSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) {
    Send(MessageKind::kRegisterSptr, sptrAddress, pointedAddress, 0, true);
}

void SendUpdateSptr(std::uintptr_t sptrAddress, std::uintptr_t oldPointedAddress, std::uintptr_t newPointedAddress) {
    Send(MessageKind::kUpdateReference, sptrAddress, oldPointedAddress, newPointedAddress, true);
}

void SendMoveSptr(std::uintptr_t from, std::uintptr_t to, std::uintptr_t pointedAddress) {
    Send(MessageKind::kMoveSptr, from, to, pointedAddress, true);
}

void SendUnregisterSptr(std::uintptr_t sptrAddress, std::uintptr_t oldPointedAddress) noexcept {
    try {
        Send(MessageKind::kUnregisterSptr, sptrAddress, oldPointedAddress, 0, false);
    } catch (...) {
        // Out of memory for the message: the target stays referred to until the collector stops.
    }
}

bool IsCollectorThread() noexcept { return tlsOwnCollector != nullptr; }

std::atomic<GarbageCollector*> GarbageCollector::s_instance{nullptr};
std::atomic<std::uint64_t> GarbageCollector::s_generation{1};
std::mutex GarbageCollector::s_creationMutex;
GarbageCollector* GarbageCollector::s_live = nullptr;
bool GarbageCollector::s_exitBegun = false;

IGarbageCollector::IGarbageCollector() noexcept = default;
IGarbageCollector::IGarbageCollector(const IGarbageCollector&) noexcept = default;
IGarbageCollector& IGarbageCollector::operator=(const IGarbageCollector&) noexcept = default;
IGarbageCollector::~IGarbageCollector() = default;

IGarbageCollector* GetGCInstance() {
    if (GarbageCollector* own = tlsOwnCollector) {
        return own;
    }
    if (GarbageCollector* collector = GarbageCollector::GetExistingInstance()) {
        return collector;
    }
    return GarbageCollector::CreateGarbageCollectorInstance();
}

IGarbageCollector* GetRunningGCInstance() {
    if (GarbageCollector* own = tlsOwnCollector) {
        return own;
    }
    if (GarbageCollector* collector = GarbageCollector::GetExistingInstance()) {
        return collector;
    }
    RaiseNotRunning();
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
    try {
        return queue.WaitUntilQuiet(deadline);
    } catch (...) {
        // A wait the platform refuses ends as a timeout would.
        return false;
    }
}

namespace {

// The fallback for an exit that the main thread's stop below does not see first (exit called on
// another thread, or a library loaded and first used off the main thread): registered once, after the
// first collector (and so the configuration record it reads) was made, so it runs before static
// destruction takes the record away, though after the statics made since.
void StopCollectorsAtExit() noexcept { GarbageCollector::StopAllAtExit(); }

// exit (returning from main included) runs the exiting thread's thread-local destructors before any
// atexit handler and any static's destructor, whenever those were registered. So on the main thread
// the collectors stop before a static made after the first start goes away (a function-local
// registry first used after the start, by a destructor that the collector thread runs), which a
// handler registered at the first start would only reach once that static was gone.
struct StopAtMainThreadExit {
    ~StopAtMainThreadExit() { GarbageCollector::StopAllAtExit(); }
};
thread_local StopAtMainThreadExit tlsStopAtMainThreadExit;

void ArmStopAtMainThreadExit() noexcept {
    if (platform::IsMainThread()) {
        (void)&tlsStopAtMainThreadExit;  // constructs it, which registers its destructor for this thread
    }
}

// Armed when the library is loaded on the main thread (a linked library always is), so that a main
// thread that never starts the framework itself still stops the collectors when it returns; a start
// on the main thread arms it for a library loaded elsewhere.
[[maybe_unused]] const bool g_armedAtLoad = (ArmStopAtMainThreadExit(), true);

}  // namespace

void GarbageCollector::StopAllAtExit() noexcept {
    // 1. From now on no collector applies anything: each stops after the message it is executing
    //    (what is queued stays unapplied), and one made later (a start from a static's destructor)
    //    starts stopped. No collector is destroyed any more, so the list stays valid after unlocking.
    GarbageCollector* live = nullptr;
    GarbageCollector* published = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_creationMutex);
        s_exitBegun = true;
        live = s_live;
        published = s_instance.load(std::memory_order_relaxed);
        for (GarbageCollector* collector = live; collector != nullptr; collector = collector->m_nextLive) {
            collector->queue.RequestAbandon();
        }
    }
    // 2. Wait until no free callback runs any more, outside the mutex (a callback may start a thread
    //    that starts the framework). Not for the collector whose thread this is: exit was called from
    //    one of its callbacks, and it ends with the process.
    for (GarbageCollector* collector = live; collector != nullptr; collector = collector->m_nextLive) {
        if (collector == tlsOwnCollector) {
            continue;
        }
        try {
            while (!collector->m_threadEnded.WaitFor(1000)) {
            }
        } catch (...) {
        }
    }
    // 3. The published collector's thread is joined here: no Release joins it once the exit has begun.
    //    A draining one is joined by its own Release.
    if (published != nullptr && published != tlsOwnCollector && published->collectorThread.joinable()) {
        try {
            published->collectorThread.join();
        } catch (const std::system_error&) {
        }
    }
}

IGarbageCollector* GarbageCollector::CreateGarbageCollectorInstance() {
    std::lock_guard<std::mutex> lock(s_creationMutex);
    return CreateLocked();
}

GarbageCollector* GarbageCollector::AcquireInstanceForUser() {
    ArmStopAtMainThreadExit();
    std::lock_guard<std::mutex> lock(s_creationMutex);
    GarbageCollector* collector = CreateLocked();
    // Under the creation mutex: the last Release decrements and unpublishes under it too, so this count
    // either keeps the collector alive or lands on a fresh one.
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
        collector->m_nextLive = s_live;
        s_live = collector;
        // release: a thread that sees the pointer sees the constructed collector.
        s_instance.store(collector, std::memory_order_release);
        s_generation.fetch_add(1, std::memory_order_acq_rel);
        static const bool s_exitHandler = std::atexit(&StopCollectorsAtExit) == 0;
        (void)s_exitHandler;
    }
    return collector;
}

void GarbageCollector::UnlinkLocked() noexcept {
    for (GarbageCollector** link = &s_live; *link != nullptr; link = &(*link)->m_nextLive) {
        if (*link == this) {
            *link = m_nextLive;
            return;
        }
    }
}

GarbageCollector::GarbageCollector() : tables(frwman::Configurations::GetInstance()) {
    QOX_TRACE_CALL(kSourceFile, "gc::GarbageCollector::GarbageCollector");
    // Made under the creation mutex, which guards the flag. Made during the exit, it applies nothing.
    if (s_exitBegun) {
        queue.RequestAbandon();
    }
    try {
        collectorThread = std::thread([this] { GCThreadProc(); });
    } catch (const std::system_error& error) {
        m_threadEnded.Signal();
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
    tlsOwnCollector = this;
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

    // 5. No free callback runs on this thread any more (what the exit's stop waits for).
    tlsOwnCollector = nullptr;
    try {
        m_threadEnded.Signal();
    } catch (...) {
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
    // 1. The decrement and, for the last user, the unpublishing are one step under the creation mutex:
    //    a start either counts itself on this collector first (and this decrement is not the last) or
    //    finds none published and makes a fresh one. Nothing else happens under the mutex: the drain
    //    below runs client destructors, which may wait for a lock that a starting thread holds.
    {
        std::lock_guard<std::mutex> lock(s_creationMutex);
        if (userCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        s_instance.store(nullptr, std::memory_order_release);
        s_generation.fetch_add(1, std::memory_order_acq_rel);
        // Once the exit has begun, its stop has the thread (it may be joining it now); the collector
        // stays, as every other one then.
        if (s_exitBegun) {
            return;
        }
    }
    // 2. Ask the thread to drain the queue (free callbacks run now, and send to this collector through
    //    their thread's own pointer to it) and end; wait for it.
    queue.RequestStop();
    const bool joined = JoinCollectorThread();
    exceptions::IException* toShow = joined ? std::exchange(pendingException, nullptr) : nullptr;
    // A collector that applied few messages left little behind: a framework started and stopped around
    // each callback on a foreign thread does not pay for a trim of the heap each time.
    const bool churned = queue.GetExecutedCount() >= IdleGiveBack::kMinMessages;
    // 3. Destroy the collector, unless its thread could not be joined (it still runs on queue and
    //    tables, so they are left to it) or the exit has begun (its stop may still be reading it, and
    //    the process ends anyway).
    bool destroy = false;
    {
        std::lock_guard<std::mutex> lock(s_creationMutex);
        if (joined && !s_exitBegun) {
            UnlinkLocked();
            destroy = true;
        }
    }
    if (destroy) {
        delete this;
        // What the tables and logs held went with them; the heap's free pages go now.
        if (churned) {
            platform::ReturnFreeHeapMemory();
        }
    }
    // 4. Shown last, as a dialog must not hold anything up.
    if (toShow != nullptr) {
        try {
            toShow->Show();
        } catch (...) {
        }
        toShow->Release();
    }
}

void IdleGiveBack::AfterEmptyPass(MemoryTables& tables, MessagesQueue& queue, std::uint64_t executed) noexcept {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (executed != m_executedAtLastPass) {
        m_executedAtLastPass = executed;
        m_quietSinceMilliseconds = now;
        return;
    }
    if (executed - m_executedAtGiveBack < kMinMessages || now - m_quietSinceMilliseconds < kQuietMilliseconds) {
        return;
    }
    m_executedAtGiveBack = executed;
    tables.GiveBack();
    queue.ReleaseSpares();
    platform::ReturnFreeHeapMemory();
}

// The interface's forms: this collector's own queue, in the calling thread's log. Without the old
// target, a re-pointing and a removal apply to the newest registration of the address.
void GarbageCollector::UpdateReference(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress) {
    queue.Send(MessageKind::kUpdateLatest, sptrAddress, newPointedAddress, 0);
}

void GarbageCollector::RegisterAddress(std::uintptr_t blockAddress, std::uintptr_t blockSize,
                                       FreeCallback freeCallback) {
    queue.Send(MessageKind::kRegisterAddr, blockAddress, blockSize, reinterpret_cast<std::uintptr_t>(freeCallback));
}

void GarbageCollector::RegisterSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) {
    queue.Send(MessageKind::kRegisterSptr, sptrAddress, pointedAddress, 0);
}

void GarbageCollector::UnregisterSptr(std::uintptr_t sptrAddress) {
    queue.Send(MessageKind::kUnregisterLatest, sptrAddress, 0, 0);
}

}  // namespace gc
