// Internals of the container library for the library's own code. The helpers that the installed
// templates need live in ctl_support.h, which is installed with them; the errors raised there keep
// the source path of this header, where the library's documentation places them.
#ifndef QOX_X64_DBG_CTL_INTERNAL_H_
#define QOX_X64_DBG_CTL_INTERNAL_H_

#include "ctl_support.h"

#endif  // QOX_X64_DBG_CTL_INTERNAL_H_
