#include "base.h"

#include "frwman_internal.h"

namespace frwman {

thread_local constinit bool tlsRuntimeManagerRegistered QOX_TLS_MODEL = false;
thread_local constinit bool tlsGcRegistered QOX_TLS_MODEL = false;
thread_local constinit bool tlsConfigurationReady QOX_TLS_MODEL = false;
thread_local constinit std::list<exceptions::IException*>* tlsPendingExceptions QOX_TLS_MODEL = nullptr;
thread_local constinit std::vector<rtman::StackFrame>* tlsCallStack QOX_TLS_MODEL = nullptr;

}  // namespace frwman

namespace base {

IFrameworkObject::IFrameworkObject() noexcept = default;
IFrameworkObject::IFrameworkObject(const IFrameworkObject&) noexcept = default;
IFrameworkObject& IFrameworkObject::operator=(const IFrameworkObject&) noexcept = default;
IFrameworkObject::~IFrameworkObject() = default;

void DeleteXPObject(IFrameworkObject* object) {
    // Null is outside the contract; ignoring it costs nothing and spares the client a crash.
    if (object != nullptr) {
        object->Release();
    }
}

}  // namespace base
