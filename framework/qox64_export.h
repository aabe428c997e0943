// Export macro of libqox64.so. The library is built with hidden visibility; only what carries
// QOX64_API is part of its binary interface.
// Include guards rather than #pragma once, here and in every header of qox64 and Vorbind64: the
// build mirrors public headers into include/qox64/, and a file may meet both copies, which
// #pragma once takes for two headers. The guard is the library's name and the header's path.
#ifndef QOX64_QOX64_EXPORT_H
#define QOX64_QOX64_EXPORT_H

#define QOX64_API __attribute__((visibility("default")))

#endif  // QOX64_QOX64_EXPORT_H
