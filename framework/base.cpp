#include "base.h"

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
