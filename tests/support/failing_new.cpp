#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace qox_test {

namespace {
// -1: unarmed. Trivial and constant-initialised, so that operator new may read it at any time.
thread_local constinit int tlsCountdown = -1;
}  // namespace

void FailAllocationAfter(int skip) noexcept {
    tlsCountdown = skip;
}

void StopFailingAllocations() noexcept {
    tlsCountdown = -1;
}

}  // namespace qox_test

void* operator new(std::size_t size) {
    if (qox_test::tlsCountdown >= 0 && qox_test::tlsCountdown-- == 0) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    return ::operator new(size);
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete[](void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
