// Everything that libqox64.so offers a client, in one include.
#ifndef QOX64_QOX64_H
#define QOX64_QOX64_H

#include "base.h"
#include "exceptions.h"
#include "frwman.h"
#include "gc.h"
#include "gc_ptr.h"
#include "owned.h"
// The OpenCL layer's header needs the OpenCL headers (<CL/cl.h>, Debian opencl-headers); a client
// without them gets everything else and includes <qox64/opencl.h> once it has them.
#if __has_include(<CL/cl.h>)
#include "opencl.h"
#endif
#include "rdbms.h"
#include "rtman.h"
#include "trace.h"

#endif  // QOX64_QOX64_H
