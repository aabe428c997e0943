// Exceptions of the first-generation framework. Errors are thrown as a pointer to
// exceptions::IException and caught by pointer; whoever holds the top of a chain ends it with Destroy.
//
// Each thread has a channel holding its exception on flight: the one raised on that thread and not
// yet taken off or destroyed. Raising while an exception is on flight binds the new error into the
// chain of the one on flight, so an error that happens while a failure is being handled travels with
// the first one.
//
// Texts are wide strings. Functions and classes of this header share the namespace `exceptions` with
// the current generation's library: a client uses one generation at a time.
#ifndef QOX_X64_DBG_EXCEPTIONS_H_
#define QOX_X64_DBG_EXCEPTIONS_H_

#include <cstdint>

#include "qox_x64_dbg_export.h"

namespace exceptions {

// An error record: message, fatal flag, location (the raising function's full signature), source
// file and line, details, creation time and thread, the creating thread's call stack trace and an
// optional inner exception to which further errors are bound.
//
// An exception owns its inner exception: destroying it destroys the chain behind it. The text getters
// return the exception's own storage, valid while it lives, and never allocate. Reading an exception
// from several threads is safe; binding and destroying need its owner's thread. An exception that is
// on flight belongs to its thread's channel: take it off there (ExtractExceptionsFromChannel) before
// another thread holds or destroys it.
class QOX_X64_DBG_API IException {
public:
    IException() noexcept;
    IException(const IException&) noexcept;
    IException& operator=(const IException&) noexcept;

    // Deletes the exception and its whole chain. If it is the calling thread's exception on flight,
    // the channel is emptied.
    virtual void Destroy() = 0;
    // Appends exception (owned from now on) at the end of the chain and returns this exception.
    // Binding null, this exception, a member of its chain, or an exception whose own chain holds this
    // one (which would close a loop) changes nothing.
    virtual IException* BindException(IException* exception) = 0;
    // The bound exception, still owned by this one; null for none.
    virtual IException* GetInnerException() const = 0;
    virtual std::uint32_t GetThreadID() const = 0;
    // Seconds since 1970-01-01 UTC; 0 when the clock could not be read.
    virtual std::int64_t GetTime() const = 0;
    // Local creation time as "%Y-%m-%d %H:%M:%S"; empty when it could not be made.
    virtual const wchar_t* GetTimeText() const = 0;
    virtual const wchar_t* GetWhat() const = 0;
    // The full signature of the raising function.
    virtual const wchar_t* GetFunction() const = 0;
    virtual const wchar_t* GetFile() const = 0;
    // 0 stands for no line.
    virtual std::uint32_t GetLine() const = 0;
    virtual const wchar_t* GetDetails() const = 0;
    // The creating thread's traced calls, outermost first, each followed by "\n"; empty when that
    // thread was not registered with the runtime manager.
    virtual const wchar_t* GetCallStackTrace() const = 0;
    // Reports the exception and its chain: as text on the standard error stream (UTF-8) when the
    // configuration's EXCP_REPORT_TO_CONSOLE is true, otherwise in a task dialog through which the
    // user steps along the chain (it blocks until the dialog is closed). The dialog is the program
    // vorbind-dialog, named by the environment variable VORBIND_DIALOG (an absolute path, ignored by
    // set-user-ID programs) or installed in libexec/ beside this library's directory; without a
    // display, or when the program cannot start, the report goes to the standard error stream.
    // Neither changes nor destroys the exception. Any thread.
    virtual void Show() = 0;

protected:
    ~IException() = default;
};

// The seven arguments shared by the creating functions: what happened, whether it is fatal, the full
// signature of the reporting function, its source file and line (0 for none), free-text details and an
// inner exception (may be null), whose ownership passes to the new exception. A null text counts as
// empty. All of them allocate and may throw std::bad_alloc; any thread.

// A new exception, owned by the caller. The channel is not touched.
QOX_X64_DBG_API IException* CreateException(const wchar_t* what, bool isFatal, const wchar_t* function,
                                            const wchar_t* file, unsigned long line, const wchar_t* details,
                                            IException* inner);

// Creates an exception and puts it on the calling thread's channel. Returns what the caller is to
// throw: the new exception when the channel was empty (or when the new one already holds the exception
// on flight in its chain, which it then replaces on the channel), otherwise the exception on flight
// with the new one bound into its chain. The result stays on the channel.
QOX_X64_DBG_API IException* exposed_RaiseException(const wchar_t* what, bool isFatal, const wchar_t* function,
                                                   const wchar_t* file, unsigned long line, const wchar_t* details,
                                                   IException* inner);

// Creates an exception, shows it (IException::Show) and destroys it with its chain. Nothing is thrown
// for the error itself and the channel is not touched. Blocks while a dialog is open.
QOX_X64_DBG_API void ShowException(const wchar_t* what, bool isFatal, const wchar_t* function, const wchar_t* file,
                                   unsigned long line, const wchar_t* details, IException* inner);

// The calling thread's exception on flight, or null. It stays on the channel and belongs to it.
QOX_X64_DBG_API IException* GetExceptionOnFlight() noexcept;

// Takes the calling thread's exception on flight (with its chain) off the channel and hands it to the
// caller; null when the channel is empty.
QOX_X64_DBG_API IException* ExtractExceptionsFromChannel() noexcept;

}  // namespace exceptions

#endif  // QOX_X64_DBG_EXCEPTIONS_H_
