// Framework use for the duration of a scope, for code that the framework runs on threads it does not
// own (OpenCL completion and error callbacks).
#ifndef QOX64_FRWMAN_LIFECYCLE_H
#define QOX64_FRWMAN_LIFECYCLE_H

namespace frwman {

// On a thread that is not ready, starts the framework for the lifetime of the object and stops it
// again at the end of the scope (normally or by an exception); on a ready thread it does nothing.
// startedHere (initially false) is set exactly when this object started the framework. The caller runs
// its framework work only when Failed() is false; a failure has already been shown by StartUsingQOX.
//
//   bool startedHere = false;
//   frwman::ScopedFrameworkUse use(startedHere);
//   if (!use.Failed()) { ... }
class ScopedFrameworkUse {
public:
    explicit ScopedFrameworkUse(bool& startedHere) noexcept;
    ~ScopedFrameworkUse();
    ScopedFrameworkUse(const ScopedFrameworkUse&) = delete;
    ScopedFrameworkUse& operator=(const ScopedFrameworkUse&) = delete;

    // The failure flag of the StartUsingQOX call made by the constructor; false when none was needed.
    bool Failed() const noexcept { return m_failed; }

private:
    bool& m_startedHere;
    bool m_failed = false;
};

}  // namespace frwman

#endif  // QOX64_FRWMAN_LIFECYCLE_H
