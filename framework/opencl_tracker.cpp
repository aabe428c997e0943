// The command tracker of out-of-order devices: the records of the running commands, the tracked
// enqueue, the completion notification, and the device's wait for its notifications on release.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exceptions_internal.h"
#include "frwman_lifecycle.h"
#include "opencl_internal.h"
#include "rtman_internal.h"

namespace opencl {

namespace {

// Ten seconds: every command has completed when the wait starts (clFinish), so a sound driver has
// called its notifications long before.
std::atomic<std::int64_t> s_notificationWaitMilliseconds{10000};

constexpr const char* kAbnormalEnd = "OpenCL API: The event of a queued command was abnormally terminated.";

}  // namespace

void SetNotificationWaitLimit(std::chrono::milliseconds limit) noexcept {
    s_notificationWaitMilliseconds.store(limit.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds GetNotificationWaitLimit() noexcept {
    return std::chrono::milliseconds(s_notificationWaitMilliseconds.load(std::memory_order_relaxed));
}

namespace {

// reserve() makes exactly the room asked for; growing by the little that each command needs would
// copy every record on every command.
template <typename T>
void MakeRoom(std::vector<T>& values, std::size_t size) {
    if (values.capacity() < size) {
        values.reserve(std::max(size, 2 * values.capacity()));
    }
}

}  // namespace

void CommandTracker::Reserve(std::size_t uses) {
    // GetDistinct keeps the list free of duplicates after each resource: at most every tracked event,
    // and every record of the next resource before they are dropped.
    MakeRoom(m_waitList, 2 * m_events.size());
    MakeRoom(m_resources, m_resources.size() + uses);
    MakeRoom(m_kinds, m_kinds.size() + uses);
    MakeRoom(m_events, m_events.size() + uses);
}

void CommandTracker::Record(std::span<const Use> uses, cl_event event) noexcept {
    for (const Use& use : uses) {
        m_resources.push_back(use.resource);
        m_kinds.push_back(use.kind);
        m_events.push_back(event);
    }
}

bool CommandTracker::RegisterNotification(cl_event event) {
    static constexpr const char* kLocation = "opencl::CommandTracker::Remember";
    // From here on the event belongs to the notification, which may run at once: on this thread inside
    // clSetEventCallback (the lock is recursive) or on another one as soon as the lock is free.
    m_owner.NotificationRegistered();
    if (!CallChecked(Site(kLocation), clSetEventCallback_entry, event, CL_COMPLETE, m_notification,
                     static_cast<void*>(&m_owner))) {
        Forget(event);
        m_owner.NotificationFinished();
        return false;
    }
    return true;
}

bool CommandTracker::Remember(std::span<const Use> uses, cl_event event) {
    QOX_TRACE_CALL(kSourceFile, "opencl::CommandTracker::Remember");
    Reserve(uses.size());
    Record(uses, event);
    return !RegisterNotification(event);
}

void CommandTracker::GetDistinct(const void* resource, AccessKind kind, std::vector<cl_event>& events) const {
    // The resources alone are scanned: a dense array of addresses, whatever the number of records.
    const std::size_t count = m_resources.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (m_resources[i] == resource && (kind != AccessKind::Read || m_kinds[i] != AccessKind::Read)) {
            events.push_back(m_events[i]);
        }
    }
    std::sort(events.begin(), events.end());
    events.erase(std::unique(events.begin(), events.end()), events.end());
}

bool CommandTracker::Forget(cl_event event) noexcept {
    // A command's records lie side by side (Record appends them under one hold of the lock), and
    // commands mostly complete oldest first, so the search usually ends near the front.
    const auto first = std::find(m_events.begin(), m_events.end(), event);
    if (first == m_events.end()) {
        return false;
    }
    const auto last = std::find_if(first, m_events.end(), [event](cl_event other) { return other != event; });
    const auto from = first - m_events.begin();
    const auto to = last - m_events.begin();
    m_resources.erase(m_resources.begin() + from, m_resources.begin() + to);
    m_kinds.erase(m_kinds.begin() + from, m_kinds.begin() + to);
    m_events.erase(first, last);
    return true;
}

std::size_t CommandTracker::GetReaderCount(const void* resource) const noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < m_resources.size(); ++i) {
        count += m_resources[i] == resource && m_kinds[i] != AccessKind::Write ? 1 : 0;
    }
    return count;
}

std::size_t CommandTracker::GetWriterCount(const void* resource) const noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < m_resources.size(); ++i) {
        count += m_resources[i] == resource && m_kinds[i] != AccessKind::Read ? 1 : 0;
    }
    return count;
}

template <typename Enqueue>
void Device::Submit(const exceptions::SourceSite& site, const char* details, bool blocking,
                    std::span<const CommandTracker::Use> uses, Enqueue&& enqueue) {
    // In order: the queue itself orders the commands.
    if (!m_outOfOrder) {
        if (const std::optional<cl_int> status = enqueue(blocking ? CL_TRUE : CL_FALSE, 0, nullptr, nullptr)) {
            RaiseIfError(*status, site, details, nullptr);
        }
        return;
    }

    // A command without resources conflicts with nothing: it needs neither a wait list nor an event.
    if (uses.empty()) {
        if (const std::optional<cl_int> status = enqueue(CL_FALSE, 0, nullptr, nullptr)) {
            RaiseIfError(*status, site, details, nullptr);
        }
        return;
    }

    // Out of order: the wait list, the enqueue and the records under one hold of the lock. The events
    // of the wait list stay alive meanwhile: their records hold them until they are forgotten, which
    // takes this lock. Every command is enqueued non-blocking with an event of its own; a blocking one
    // is waited for once the lock is free again, so that other threads can enqueue (and see its
    // resources in use) while it runs. Its caller, who waits for it anyway, then forgets its records
    // itself: it needs no notification.
    //
    // Whatever can fail without the driver's say (memory, the entry points' lookups, the records of a
    // failure) happens before the command exists or after it is over: once the driver has the command,
    // and with it the caller's memory, the calls are made directly, and their failures are recorded
    // only when the command is known complete.
    auto* setCallback = clSetEventCallback_entry.Resolve();
    auto* wait = clWaitForEvents_entry.Resolve();
    auto* release = clReleaseEvent_entry.Resolve();
    auto* finish = clFinish_entry.Resolve();
    if (setCallback == nullptr || wait == nullptr || release == nullptr || finish == nullptr) {
        return;
    }
    cl_event event = nullptr;
    cl_int registered = CL_SUCCESS;
    {
        const std::lock_guard<std::recursive_mutex> lock(m_lock);
        try {
            m_tracker.Reserve(uses.size());
        } catch (const std::bad_alloc&) {
            exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, site);
            return;
        }
        std::vector<cl_event>& waitList = m_tracker.WaitList();
        waitList.clear();
        for (const CommandTracker::Use& use : uses) {
            m_tracker.GetDistinct(use.resource, use.kind, waitList);
        }
        const std::optional<cl_int> status = enqueue(CL_FALSE, static_cast<cl_uint>(waitList.size()),
                                                     waitList.empty() ? nullptr : waitList.data(), &event);
        if (!status || RaiseIfError(*status, site, details, nullptr)) {
            return;
        }
        if (event == nullptr) {
            // The driver gave no event with its success: nothing can be ordered after the command, so
            // it ends here.
            const cl_int finished = finish(m_queue);
            RecordNullWithSuccess(site, details);
            RaiseIfError(finished, site, clFinish_entry.Details(), nullptr);
            return;
        }
        m_tracker.Record(uses, event);
        if (!blocking) {
            // From here on the event belongs to the notification, which may run at once: on this
            // thread inside clSetEventCallback (the lock is recursive) or on another one as soon as
            // the lock is free.
            NotificationRegistered();
            registered = setCallback(event, CL_COMPLETE, CallbackBlockerCmdCompleted, static_cast<void*>(this));
            if (registered == CL_SUCCESS) {
                return;
            }
            // Untracked, the command could be overtaken by a conflicting one: it is waited for below,
            // and the event is still ours.
            m_tracker.Forget(event);
            NotificationFinished();
        }
    }
    // A blocking command, or one whose notification could not be registered, is waited for once the
    // lock is free: the notifications of other commands take it.
    const cl_int waited = wait(1, &event);
    if (blocking) {
        const std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_tracker.Forget(event);
    }
    // A failed wait (the command ended abnormally, or the driver could not wait): the command must
    // still be over before the caller's memory may go.
    const cl_int finished = waited != CL_SUCCESS ? finish(m_queue) : CL_SUCCESS;
    const cl_int released = release(event);
    if (registered != CL_SUCCESS) {
        RaiseIfError(registered, Site("opencl::CommandTracker::Remember"), clSetEventCallback_entry.Details(), nullptr);
    }
    RaiseIfError(waited, site, clWaitForEvents_entry.Details(), nullptr);
    RaiseIfError(finished, site, clFinish_entry.Details(), nullptr);
    RaiseIfError(released, site, clReleaseEvent_entry.Details(), nullptr);
}

namespace {

// A kernel's resources: the buffers of its argument table, on the stack for the usual few.
class KernelUses {
public:
    explicit KernelUses(const Kernel::ArgumentTable& arguments) {
        if (arguments.size() > std::size(m_inline)) {
            m_heap.reserve(arguments.size());
        }
        for (const auto& [index, argument] : arguments) {
            const CommandTracker::Use use{argument.first, argument.second};
            if (arguments.size() > std::size(m_inline)) {
                m_heap.push_back(use);
            } else {
                m_inline[m_count] = use;
            }
            ++m_count;
        }
    }
    std::span<const CommandTracker::Use> Get() const noexcept {
        return m_heap.empty() ? std::span<const CommandTracker::Use>(m_inline, m_count)
                              : std::span<const CommandTracker::Use>(m_heap);
    }

private:
    CommandTracker::Use m_inline[8] = {};
    std::size_t m_count = 0;
    std::vector<CommandTracker::Use> m_heap;
};

}  // namespace

void Device::EnqueueReadBuffer(IBuffer& buffer, bool blocking, std::size_t offset, std::size_t size, void* hostPtr) {
    static constexpr const char* kLocation = "opencl::Device::EnqueueReadBuffer";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    cl_mem memory = static_cast<Buffer&>(buffer).GetMemory();
    const CommandTracker::Use uses[] = {{&buffer, AccessKind::Read}, {hostPtr, AccessKind::Write}};
    Submit(Site(kLocation), clEnqueueReadBuffer_entry.Details(), blocking, uses,
           [&](cl_bool block, cl_uint count, const cl_event* list, cl_event* out) -> std::optional<cl_int> {
               auto* function = clEnqueueReadBuffer_entry.Resolve();
               if (function == nullptr) {
                   return std::nullopt;
               }
               return function(m_queue, memory, block, offset, size, hostPtr, count, list, out);
           });
}

void Device::EnqueueWriteBuffer(IBuffer& buffer, bool blocking, std::size_t offset, std::size_t size,
                                const void* hostPtr) {
    static constexpr const char* kLocation = "opencl::Device::EnqueueWriteBuffer";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    cl_mem memory = static_cast<Buffer&>(buffer).GetMemory();
    const CommandTracker::Use uses[] = {{hostPtr, AccessKind::Read}, {&buffer, AccessKind::Write}};
    Submit(Site(kLocation), clEnqueueWriteBuffer_entry.Details(), blocking, uses,
           [&](cl_bool block, cl_uint count, const cl_event* list, cl_event* out) -> std::optional<cl_int> {
               auto* function = clEnqueueWriteBuffer_entry.Resolve();
               if (function == nullptr) {
                   return std::nullopt;
               }
               return function(m_queue, memory, block, offset, size, hostPtr, count, list, out);
           });
}

void Device::EnqueueNDRangeKernel(IKernel& kernel, cl_uint workDim, const std::size_t* globalWorkOffset,
                                  const std::size_t* globalWorkSize, const std::size_t* localWorkSize) {
    static constexpr const char* kLocation = "opencl::Device::EnqueueNDRangeKernel";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    auto& implementation = static_cast<Kernel&>(kernel);
    std::optional<KernelUses> uses;
    if (m_outOfOrder) {
        try {
            uses.emplace(implementation.GetArguments());
        } catch (const std::bad_alloc&) {
            exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(kLocation));
            return;
        }
    }
    Submit(Site(kLocation), clEnqueueNDRangeKernel_entry.Details(), false,
           uses ? uses->Get() : std::span<const CommandTracker::Use>(),
           [&](cl_bool, cl_uint count, const cl_event* list, cl_event* out) -> std::optional<cl_int> {
               auto* function = clEnqueueNDRangeKernel_entry.Resolve();
               if (function == nullptr) {
                   return std::nullopt;
               }
               return function(m_queue, implementation.GetHandle(), workDim, globalWorkOffset, globalWorkSize,
                               localWorkSize, count, list, out);
           });
}

void CL_CALLBACK CallbackBlockerCmdCompleted(cl_event event, cl_int eventStatus, void* userData) {
    static constexpr const char* kLocation = "opencl::CallbackBlockerCmdCompleted";
    auto* device = static_cast<Device*>(userData);
    // Nothing may unwind into OpenCL's code.
    exceptions::WithoutThrowing([&] {
        // Counted once per event: a driver that calls a second time finds no records, and neither lets
        // the device go nor releases the event again.
        bool first = false;
        {
            const std::lock_guard<std::recursive_mutex> lock(device->GetLock());
            first = device->GetTracker().Forget(event);
        }
        if (!first) {
            return;
        }
        // The device may go from here on: nothing below touches it.
        device->NotificationFinished();

        // The usual end needs no framework on this thread: it is started (on a driver thread, for the
        // call alone) only when there is something to report.
        auto* release = clReleaseEvent_entry.Resolve();
        const cl_int released = release != nullptr ? release(event) : CL_SUCCESS;
        if (eventStatus == CL_COMPLETE && released == CL_SUCCESS) {
            return;
        }
        bool startedHere = false;
        frwman::ScopedFrameworkUse use(startedHere);
        if (use.Failed()) {
            return;
        }
        QOX_TRACE_CALL(kSourceFile, kLocation);
        if (eventStatus != CL_COMPLETE) {
            RaiseIfError(eventStatus, Site(kLocation), kAbnormalEnd, nullptr);
        }
        RaiseIfError(released, Site(kLocation), clReleaseEvent_entry.Details(), nullptr);
    });
}

void Device::NotificationRegistered() noexcept {
    const std::lock_guard<std::mutex> lock(m_notificationMutex);
    ++m_notifications;
}

void Device::NotificationFinished() noexcept {
    // Notified under the lock: the waiter cannot see the count reach zero, and destroy the condition
    // variable, before this call is done with it. The last notification of a device that Release gave
    // up waiting for frees it.
    bool last = false;
    {
        const std::lock_guard<std::mutex> lock(m_notificationMutex);
        if (m_notifications != 0 && --m_notifications == 0) {
            last = m_abandoned;
            m_notificationsDone.notify_all();
        }
    }
    if (last) {
        delete this;
    }
}

std::size_t Device::GetNotificationCount() noexcept {
    const std::lock_guard<std::mutex> lock(m_notificationMutex);
    return m_notifications;
}

bool Device::WaitForNotifications() noexcept {
    const std::chrono::milliseconds limit = GetNotificationWaitLimit();
    std::size_t outstanding = 0;
    {
        std::unique_lock<std::mutex> lock(m_notificationMutex);
        if (m_notificationsDone.wait_for(lock, limit, [this] { return m_notifications == 0; })) {
            return true;
        }
        outstanding = m_notifications;
    }
    exceptions::WithoutThrowing([&] {
        static constexpr const char* kLocation = "opencl::Device::~Device";
        const std::string details = std::to_string(outstanding) +
                                    " completion notification(s) of the device's commands had not arrived " +
                                    std::to_string(limit.count()) +
                                    " ms after every command had completed; the device's memory is kept for them";
        exceptions::RecordExceptionNoThrow(exceptions::Error,
                                           "The OpenCL driver did not report the completion of every command.",
                                           Site(kLocation), details.c_str());
    });
    return false;
}

void Device::Release() {
    static constexpr const char* kLocation = "opencl::Device::~Device";
    // Every tracked command completes, and every notification registered for this device has finished
    // with it, before anything goes: a notification uses the device's lock and tracker. Finishing the
    // queue (outside the lock, which the notifications take) waits for every command, tracked or not.
    exceptions::WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        if (m_queue != nullptr && m_outOfOrder) {
            CallChecked(Site(kLocation), clFinish_entry, m_queue);
        }
    });
    if (!WaitForNotifications()) {
        // The driver's objects go now. The device's memory is kept while notifications are still due:
        // a late one takes the lock, finds the tracker, and the last of them frees the device.
        ReleaseHandles();
        {
            const std::lock_guard<std::mutex> lock(m_notificationMutex);
            if (m_notifications != 0) {
                m_abandoned = true;
                return;
            }
        }
    }
    delete this;
}

}  // namespace opencl
