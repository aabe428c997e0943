// Export macro of libVorbind64.so. The library is built with hidden visibility; only what carries
// VORBIND64_API is part of its binary interface.
#ifndef VORBIND64_VORBIND64_EXPORT_H
#define VORBIND64_VORBIND64_EXPORT_H

#define VORBIND64_API __attribute__((visibility("default")))

#endif  // VORBIND64_VORBIND64_EXPORT_H
