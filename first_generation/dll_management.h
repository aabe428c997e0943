// Framework management of the first-generation library.
//
// The configuration is one XML file per process, named by the client when it initialises the
// framework. Every constant is required; there are no defaults. Its layout:
//
//   <root>
//     <framework>
//       <exceptions><constants>
//         <EXCP_REPORT_TO_CONSOLE type="boolean">true</EXCP_REPORT_TO_CONSOLE>
//       </constants></exceptions>
//       <runtime_management><constants>
//         <RECORD_ERRLOG type="boolean">true</RECORD_ERRLOG>
//         <ERRLOG_FILE_PATH type="string">/var/log/app/errors.xml</ERRLOG_FILE_PATH>
//       </constants></runtime_management>
//       <garbage_collection><constants>
//         <MEMBLOCK_OBJPOOL_INIT_SIZE type="integer">1024</MEMBLOCK_OBJPOOL_INIT_SIZE>
//         <MEMBLOCK_OBJPOOL_INCREASING_FACTOR type="float">1.5</MEMBLOCK_OBJPOOL_INCREASING_FACTOR>
//       </constants></garbage_collection>
//     </framework>
//   </root>
//
// Elements are matched by local name (namespace prefixes are ignored) and case-sensitively; a
// value's "type" is one of "boolean" (exactly "true" or "false"), "integer" (signed 64-bit, base 10),
// "float" and "string", and must be the type its module reads. Among elements of the same name the
// first one counts; self-closing elements are ignored. A document type declaration is refused.
#ifndef QOX_X64_DBG_DLL_MANAGEMENT_H_
#define QOX_X64_DBG_DLL_MANAGEMENT_H_

#include "qox_x64_dbg_export.h"

// Starting and stopping the framework. The runtime manager and the garbage collector are counted by
// the threads registered with them: the first registration creates them, the last thread's stop
// destroys them (a later start creates them again). Each function acts on the calling thread.
//
//   main thread:   InitializeQOX(path) ... FinalizeQOX()
//   other threads: StartUsingQOX() ... StopUsingQOX()
//
// Work threads (threads.h) register themselves. Failures are shown at once (console or window, as
// configured) and reported by a true result; nothing is thrown to the caller.
namespace dll_management {

// Loads the configuration file at path, lets the modules read their constants (exceptions,
// runtime_management, garbage_collection, in this order) and starts the framework on the calling
// thread as StartUsingQOX does. Call it once, on the main thread, before other threads use the
// framework; a later call reads the constants again. False on success; true on failure, after the
// error has been shown (a configuration error, a standard exception's message, or "Runtime error: an
// unexpected exception has been caught."). Constants read before a failure keep their new values.
QOX_X64_DBG_API bool InitializeQOX(const wchar_t* path);

// The same as StopUsingQOX, for the thread that called InitializeQOX.
QOX_X64_DBG_API void FinalizeQOX();

// Registers the calling thread with the runtime manager and the garbage collector, creating them when
// needed. False on success, and at once, changing nothing, on a thread that is already registered.
// True on failure, after the failure has been shown; the thread is then left unregistered. May wait
// for another thread's start or stop of the services (not for a last stop's drain of the collector:
// a start then gets a new collector).
QOX_X64_DBG_API bool StartUsingQOX();

// Unregisters the calling thread from the services it is registered with; nothing on a thread that is
// not registered. Discards the thread's call stack and recorded error (its collector messages have
// been sent already). The last registered thread's stop has the collector apply every message and end,
// and closes the error log; it blocks until then.
QOX_X64_DBG_API void StopUsingQOX();

// Whether the calling thread is registered with the runtime manager / the garbage collector.
QOX_X64_DBG_API bool IsRuntimeManagerReady();
QOX_X64_DBG_API bool IsGarbageCollectorReady();

}  // namespace dll_management

#endif  // QOX_X64_DBG_DLL_MANAGEMENT_H_
