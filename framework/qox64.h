// Everything that libqox64.so offers a client, in one include.
#ifndef QOX64_QOX64_H
#define QOX64_QOX64_H

#include "base.h"
#include "exceptions.h"
#include "frwman.h"
#include "gc.h"
#include "gc_ptr.h"
#include "opencl.h"
#include "rdbms.h"
#include "rtman.h"
#include "trace.h"

#endif  // QOX64_QOX64_H
