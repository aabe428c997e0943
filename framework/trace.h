// Call-stack tracing for client code: the same frames that the framework's own operations push, so
// that an exception created inside a traced client function lists that function in its trace.
//
//     void Store(Order& order) {
//         QOX_TRACE_SCOPE("orders.cpp", "app::Store");
//         ...  // exceptions created here carry "orders.cpp (<line>) @ app::Store" as their last frame
//     }
//
// Header-only: it uses only the exported runtime-manager interface.
#ifndef QOX64_TRACE_H
#define QOX64_TRACE_H

#include <cstdint>

#include "frwman.h"
#include "rtman.h"

namespace rtman {

// Pushes one frame when constructed and pops back to the depth before the push when destroyed,
// whichever way the scope ends (return or exception), removing this frame and anything a callee
// left above it. On a thread that has not started the framework (frwman::IsqoxReady false) it does
// nothing, so it never brings the framework up. The texts are not copied: pass string literals.
// Lives on the stack of one thread; not copyable. The push allocates only when the thread's trace
// outgrows its reserved capacity (std::bad_alloc then leaves nothing pushed).
class ScopedTrace {
public:
    ScopedTrace(const char* file, std::uint32_t line, const char* function)
        : m_manager(frwman::IsqoxReady() ? GetRuntimeManagerInstance() : nullptr) {
        if (m_manager != nullptr) {
            m_saved = m_manager->GetStackDepth();
            m_manager->PushStackFrame(file, line, function);
        }
    }
    ~ScopedTrace() {
        if (m_manager != nullptr) {
            m_manager->PopStackFrames(m_saved);
        }
    }
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;

private:
    IRuntimeManager* m_manager;
    std::int32_t m_saved = 0;
};

}  // namespace rtman

#define QOX64_TRACE_JOIN_(a, b) a##b
#define QOX64_TRACE_NAME_(line) QOX64_TRACE_JOIN_(qoxScopedTrace_, line)

// Traces the enclosing scope: QOX_TRACE_SCOPE("orders.cpp", "app::Store"); with the line of the macro.
#define QOX_TRACE_SCOPE(file, function) \
    ::rtman::ScopedTrace QOX64_TRACE_NAME_(__LINE__)(file, static_cast<std::uint32_t>(__LINE__), function)

#endif  // QOX64_TRACE_H
