/*
 * Gives each thread its own flags, pending-exception pointer and trace; the runtime manager reads
 * a null array or list as an unregistered thread.
 */
#include "thread_state.h"

namespace frwman {

thread_local constinit bool tlsRuntimeManagerRegistered QOX_TLS_MODEL = false;
thread_local constinit bool tlsGcRegistered QOX_TLS_MODEL = false;
thread_local constinit bool tlsConfigurationReady QOX_TLS_MODEL = false;
thread_local constinit std::list<exceptions::IException*>* tlsPendingExceptions QOX_TLS_MODEL = nullptr;
thread_local constinit rtman::CallStack tlsCallStack QOX_TLS_MODEL{};

}  // namespace frwman
