// Two empty functions in a shared library of their own: the floor against which a traced call is
// measured (a traced call costs a push on entry and a pop on exit).
#define QOX_BENCH_FLOOR_API extern "C" __attribute__((visibility("default"), noinline))

QOX_BENCH_FLOOR_API void qox_bench_floor_enter(const char*, unsigned, const char*) {
    asm volatile("");
}

QOX_BENCH_FLOOR_API void qox_bench_floor_leave(int) {
    asm volatile("");
}
