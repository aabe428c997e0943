// The roots of every object that qox64 hands to a client.
#ifndef QOX64_BASE_H
#define QOX64_BASE_H

#include "qox64_export.h"

namespace base {

// Every object handed to a client derives from this interface. The client gives the object back with
// Release (or base::DeleteXPObject) and never deletes it itself, so that the library's own code and
// allocator destroy it. What Release does is the class's choice: an exception destroys itself at
// once, a shared object drops one reference.
class QOX64_API IFrameworkObject {
public:
    IFrameworkObject() noexcept;
    IFrameworkObject(const IFrameworkObject&) noexcept;
    IFrameworkObject& operator=(const IFrameworkObject&) noexcept;

    // Gives the object back to the library. The caller must not use the pointer afterwards.
    virtual void Release() = 0;

protected:
    // Not virtual and not public: the interface's only virtual operation is Release, and nobody
    // deletes through it.
    ~IFrameworkObject();
};

// Releases a live framework object (calls its Release). Pass a live object; null is ignored. Any thread.
QOX64_API void DeleteXPObject(IFrameworkObject* object);

// A second base for long-lived framework objects that must never be copied.
class NotCopiable {
protected:
    NotCopiable() = default;
    ~NotCopiable() = default;

public:
    NotCopiable(const NotCopiable&) = delete;
    NotCopiable& operator=(const NotCopiable&) = delete;
};

}  // namespace base

#endif  // QOX64_BASE_H
