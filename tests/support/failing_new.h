// Out-of-memory on demand: a test executable that adds failing_new.cpp to its sources gets a global
// operator new that makes a chosen allocation of the calling thread throw std::bad_alloc. Unarmed,
// it is malloc and free.
#pragma once

namespace qox_test {

// The calling thread's allocation number `skip` from now (0: the next one) throws std::bad_alloc;
// only that one.
void FailAllocationAfter(int skip) noexcept;

// Disarms the calling thread.
void StopFailingAllocations() noexcept;

// Whether the allocation chosen by the last FailAllocationAfter of the calling thread has failed.
bool AllocationFailureInjected() noexcept;

// The number of allocations the calling thread has asked for so far (failed ones included).
long AllocationCount() noexcept;

}  // namespace qox_test
