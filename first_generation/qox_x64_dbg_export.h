// Export macro of libQOX_x64_dbg.so. The library is built with hidden visibility; only what carries
// QOX_X64_DBG_API is part of its binary interface.
#ifndef QOX_X64_DBG_EXPORT_H_
#define QOX_X64_DBG_EXPORT_H_

#define QOX_X64_DBG_API __attribute__((visibility("default")))

#endif  // QOX_X64_DBG_EXPORT_H_
