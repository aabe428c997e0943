#include <gmock/gmock.h>

#include <thread>

#include "base.h"
#include "exceptions_internal.h"
#include "gc_internal.h"
#include "qox_test_support.h"
#include "rtman_internal.h"
#include "thread_state.h"

// Internal code includes the public headers from the source tree, clients from include/qox64/: a
// file that meets both copies of a header must still compile.
#include <qox64/base.h>
#include <qox64/exceptions.h>
#include <qox64/frwman.h>
#include <qox64/gc.h>
#include <qox64/gc_ptr.h>
#include <qox64/rdbms.h>
#include <qox64/rtman.h>

namespace {

// Counts how often Release reaches it.
class CountingObject final : public base::IFrameworkObject {
public:
    explicit CountingObject(int& releases) : m_releases(releases) {}
    void Release() override { ++m_releases; }

private:
    int& m_releases;
};

TEST(DeleteXPObject, CallsReleaseOnce) {
    int releases = 0;
    CountingObject object(releases);
    base::DeleteXPObject(&object);
    EXPECT_EQ(releases, 1);
}

TEST(DeleteXPObject, IgnoresNull) { base::DeleteXPObject(nullptr); }

TEST(DeleteXPObject, DestroysAnExceptionWithItsInnerOne) {
    // An inner exception is kept alive by its outer one only: releasing the outer one through
    // DeleteXPObject must free both (AddressSanitizer reports a leak otherwise).
    exceptions::IException* inner =
        exceptions::CreateException(exceptions::Error, "inner", "test::Inner", "base_test.cpp", 1, nullptr, nullptr);
    exceptions::IException* outer =
        exceptions::CreateException(exceptions::Error, "outer", "test::Outer", "base_test.cpp", 2, nullptr, inner);
    EXPECT_EQ(static_cast<exceptions::Exception*>(inner)->GetReferenceCount(), 1);
    base::DeleteXPObject(outer);
}

TEST(ThreadState, ANewThreadStartsWithEveryVariableAtZero) {
    // Whatever this thread has done, a new one starts from zero.
    frwman::tlsRuntimeManagerRegistered = true;
    frwman::tlsGcRegistered = true;
    frwman::tlsConfigurationReady = true;
    rtman::StackFrame frames[1];
    std::list<exceptions::IException*> pending;
    frwman::tlsCallStack = rtman::CallStack{frames, sizeof frames, sizeof frames};
    frwman::tlsPendingExceptions = &pending;

    bool allZero = false;
    std::thread([&] {
        allZero = !frwman::tlsRuntimeManagerRegistered && !frwman::tlsGcRegistered && !frwman::tlsConfigurationReady &&
                  frwman::tlsCallStack.frames == nullptr && frwman::tlsCallStack.usedBytes == 0 &&
                  frwman::tlsCallStack.capacityBytes == 0 && frwman::tlsPendingExceptions == nullptr;
    }).join();
    EXPECT_TRUE(allZero);

    frwman::tlsRuntimeManagerRegistered = false;
    frwman::tlsGcRegistered = false;
    frwman::tlsConfigurationReady = false;
    frwman::tlsCallStack = rtman::CallStack{};
    frwman::tlsPendingExceptions = nullptr;
}

}  // namespace
