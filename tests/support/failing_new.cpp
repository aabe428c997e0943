/*
 * Replaces the global operator new and delete family with malloc and free, and makes one chosen
 * allocation of the calling thread fail. The plain and aligned throwing forms ask FailThisOne
 * before they touch malloc; the array and nothrow forms forward to them, so a request is counted
 * once. The countdown, counter and flag are thread-local, so arming one thread leaves the others
 * alone. A caller arms, runs its code and reads the flag before arming again, since arming clears
 * it.
 */
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace qox_test {

namespace {
// -1: unarmed. Trivial and constant-initialised, so that operator new may read it at any time.
thread_local constinit int tlsCountdown = -1;
// Never reset, so the cost of a stretch of code is the difference of two readings.
thread_local constinit long tlsAllocations = 0;
// Disarming leaves this set; it can still be read after StopFailingAllocations.
thread_local constinit bool tlsInjected = false;

// Counts the allocation; true when it is the one to fail.
bool FailThisOne() noexcept {
    ++tlsAllocations;
    // Armed with 2, successive calls see 2, 1 and 0, and the third fails. That last decrement
    // leaves -1, so the thread disarms itself; the first test keeps an unarmed thread at -1.
    if (tlsCountdown >= 0 && tlsCountdown-- == 0) {
        tlsInjected = true;
        return true;
    }
    return false;
}
}  // namespace

void FailAllocationAfter(int skip) noexcept {
    tlsCountdown = skip;
    tlsInjected = false;
}

void StopFailingAllocations() noexcept { tlsCountdown = -1; }

bool AllocationFailureInjected() noexcept { return tlsInjected; }

long AllocationCount() noexcept { return tlsAllocations; }

}  // namespace qox_test

void* operator new(std::size_t size) {
    if (qox_test::FailThisOne()) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory, so an empty request takes
    // one byte.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete[](void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

// Every other form too, so that each allocation and its release meet in malloc and free (a sanitizer
// would otherwise see memory of its own operator new given to free).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would end the program, so the failure becomes null
    // here.
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }

void* operator new(std::size_t size, std::align_val_t alignment) {
    if (qox_test::FailThisOne()) {
        throw std::bad_alloc();
    }
    std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128. Size 0 rounds
    // to 0, and one whole alignment unit is requested instead.
    std::size_t rounded = (size + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return ::operator new(size, alignment, std::nothrow);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }

void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }

void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
