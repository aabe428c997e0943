#include "frwman.h"

#include <exception>
#include <mutex>

#include "exceptions_internal.h"
#include "frwman_lifecycle.h"
#include "gc_internal.h"
#include "rtman_internal.h"
#include "thread_state.h"

namespace frwman {

namespace {

constexpr char kSourceFile[] = "frwman.cpp";
using Site = exceptions::SiteIn<kSourceFile>;
constexpr const char* kStartLocation = "frwman::StartUsingQOX";

// Serialises a start's registration with the runtime manager against a stop's unregistration. The last
// unregistration destroys the runtime manager; without this, a start that has just read its pointer
// could register with it while it is being destroyed. (The collector thread registers and unregisters
// without it: it lives only while some started thread keeps the runtime manager alive.)
std::mutex g_registrationMutex;

// Shows a start-up failure. Nothing may escape StartUsingQOX, not even a failure of the report itself.
void ShowStartFailure(const char* what, const Site& site) noexcept {
    try {
        exceptions::ShowException(exceptions::FatalError, what, site.location, site.file, site.line, "", nullptr);
    } catch (...) {
    }
}

}  // namespace

bool StartUsingQOX() {
    // The collector thread counts as started: starting it again would make the last stop, which joins
    // it, wait for a lock that this start needs.
    if (gc::IsCollectorThread()) {
        return !IsqoxReady();
    }
    // A second start on a ready thread would register it twice, and one stop would not balance it.
    if (IsqoxReady()) {
        return false;
    }
    try {
        // A thread whose earlier start failed after this step keeps its registration.
        if (!tlsRuntimeManagerRegistered) {
            std::lock_guard<std::mutex> lock(g_registrationMutex);
            rtman::GetRuntimeManagerInstance()->RegisterThread();
            tlsRuntimeManagerRegistered = true;
        }
        // Getting the collector and counting this thread as a user is one step under the collector's
        // creation mutex, so that it cannot land on a collector being shut down by another thread's
        // last stop.
        gc::GarbageCollector::AcquireInstanceForUser();
        tlsGcRegistered = true;
        return false;
    } catch (exceptions::IException* exception) {
        try {
            exception->Show();
        } catch (...) {
        }
        exception->Release();
    } catch (const std::exception& exception) {
        ShowStartFailure(exception.what(), Site(kStartLocation));
    } catch (...) {
        ShowStartFailure("An unexpected exception has been caught.", Site(kStartLocation));
    }
    return true;
}

void StopUsingQOX() {
    // The collector thread's own registration ends with the thread.
    if (gc::IsCollectorThread()) {
        return;
    }
    // Each flag is cleared before its call, so that a failing call is not retried by a later stop.
    if (tlsGcRegistered) {
        tlsGcRegistered = false;
        // This thread's use kept the collector alive, so it exists.
        if (gc::GarbageCollector* collector = gc::GarbageCollector::GetExistingInstance()) {
            collector->Release();
        }
    }
    if (tlsRuntimeManagerRegistered) {
        tlsRuntimeManagerRegistered = false;
        std::lock_guard<std::mutex> lock(g_registrationMutex);
        if (rtman::RuntimeManager* manager = rtman::RuntimeManager::GetExistingInstance()) {
            manager->UnregisterThread();
        }
    }
}

bool IsqoxReady() { return tlsRuntimeManagerRegistered && tlsGcRegistered; }

ScopedFrameworkUse::ScopedFrameworkUse(bool& startedHere) noexcept : m_startedHere(startedHere) {
    if (IsqoxReady()) {
        return;
    }
    m_failed = StartUsingQOX();
    if (!m_failed) {
        m_startedHere = true;
    }
}

ScopedFrameworkUse::~ScopedFrameworkUse() {
    if (m_startedHere) {
        try {
            StopUsingQOX();
        } catch (...) {
            // A destructor must not throw; the stop has done what it could.
        }
    }
}

}  // namespace frwman
