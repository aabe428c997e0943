// A bare per-thread trace in a shared library of its own: a fixed thread-local array of frames, a
// push and a pop, nothing checked. What a traced call in a shared library costs at the least.
#include <cstdint>

namespace {

struct Frame {
    const char* file;
    const char* function;
    std::uint32_t line;
};

struct Frames {
    Frame frames[64];
    int depth;
};

// The TLS model of the framework's own thread-locals.
thread_local constinit Frames tlsFrames __attribute__((tls_model("initial-exec"))){};

}  // namespace

#define QOX_BENCH_FLOOR_API extern "C" __attribute__((visibility("default"), noinline))

QOX_BENCH_FLOOR_API void qox_bench_floor_push(const char* file, unsigned line, const char* function) {
    Frames& trace = tlsFrames;
    trace.frames[trace.depth++ & 63] = Frame{file, function, line};
}

QOX_BENCH_FLOOR_API void qox_bench_floor_pop(int depth) { tlsFrames.depth = depth; }
