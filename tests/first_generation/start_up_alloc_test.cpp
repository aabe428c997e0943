// Start-up under allocation failure: this program replaces the global allocation functions so that a
// test can fail the calling thread's Nth allocation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "dll_management.h"
#include "fg_framework_support.h"
#include "fg_test_support.h"
#include "garbage_collection_internal.h"
#include "runtime_management.h"
#include "runtime_management_internal.h"
#include "threads.h"

namespace {

// Allocations left before the calling thread's next one fails; negative: none fails.
thread_local long tlsAllocationsLeft = -1;
// Makes that failure throw something that is not a standard exception.
thread_local bool tlsThrowInteger = false;
// A thread (by gettid) whose first allocation fails; 0 for none.
std::atomic<pid_t> g_failFirstOnThread{0};

// The allocation number g_failOtherThreadAt (counted from its start) of any thread but g_mainThread
// fails, once; -1: none. During a start the only other thread is the collector's work thread.
std::atomic<long> g_failOtherThreadAt{-1};
std::atomic<pid_t> g_mainThread{0};
thread_local long tlsOtherAllocations = 0;

void* Allocate(std::size_t size) {
    if (g_failOtherThreadAt.load(std::memory_order_relaxed) >= 0 && gettid() != g_mainThread.load()) {
        long expected = tlsOtherAllocations++;
        if (g_failOtherThreadAt.compare_exchange_strong(expected, -1)) {
            throw std::bad_alloc();
        }
    }
    if (g_failFirstOnThread.load(std::memory_order_relaxed) != 0 && g_failFirstOnThread.load() == gettid()) {
        g_failFirstOnThread = 0;
        throw std::bad_alloc();
    }
    if (tlsAllocationsLeft == 0) {
        tlsAllocationsLeft = -1;
        if (tlsThrowInteger) {
            tlsThrowInteger = false;
            throw 42;
        }
        throw std::bad_alloc();
    }
    if (tlsAllocationsLeft > 0) {
        --tlsAllocationsLeft;
    }
    if (void* block = std::malloc(size != 0 ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

class FgStartUpAllocation : public testing::Test {
protected:
    void SetUp() override {
        // A first run leaves a complete log, configured constants and no services.
        ASSERT_FALSE(dll_management::InitializeQOX(m_config.WriteDefault().c_str()));
        dll_management::FinalizeQOX();
    }
    static void ExpectNoServices() {
        EXPECT_FALSE(dll_management::IsRuntimeManagerReady());
        EXPECT_FALSE(dll_management::IsGarbageCollectorReady());
        EXPECT_EQ(runtime_management::Internal::GetExistingInstance(), nullptr);
        EXPECT_EQ(garbage_collection::Internal::GetExistingInstance(), nullptr);
    }

    fg_test::ConfigDirectory m_config;
};

TEST_F(FgStartUpAllocation, AFailedFirstRegistrationLeavesNoManager) {
    runtime_management::IRuntimeManager* manager = runtime_management::GetRuntimeManagerInstance();
    ASSERT_NE(manager, nullptr);
    tlsAllocationsLeft = 0;  // the registration's call stack
    EXPECT_THROW(manager->RegisterThread(), std::bad_alloc);
    tlsAllocationsLeft = -1;
    EXPECT_EQ(runtime_management::Internal::GetExistingInstance(), nullptr);
    const std::string log = fg_test::ReadFile(m_config.Log());
    ASSERT_GE(log.size(), 14u);
    EXPECT_EQ(log.substr(log.size() - 14), fg_test::Le(u"</root>")) << "the log document is closed";
}

TEST_F(FgStartUpAllocation, EveryFailingAllocationOfAStartLeavesNoServices) {
    testing::internal::CaptureStderr();  // the failures that are shown
    long failures = 0;
    for (long n = 0; n < 10000; ++n) {
        SCOPED_TRACE(n);
        tlsAllocationsLeft = n;
        bool failed = false;
        try {
            failed = dll_management::StartUsingQOX();
        } catch (const std::bad_alloc&) {
            failed = true;
        } catch (exceptions::IException* raised) {
            exceptions::ExtractExceptionsFromChannel();
            raised->Destroy();
            failed = true;
        }
        tlsAllocationsLeft = -1;
        if (!failed) {
            EXPECT_TRUE(dll_management::IsRuntimeManagerReady());
            dll_management::StopUsingQOX();
            ExpectNoServices();
            break;
        }
        ++failures;
        ExpectNoServices();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(failures, 3);
}

TEST_F(FgStartUpAllocation, AWorkThreadWhoseFrameworkStartThrowsEndsWithoutItsProcedure) {
    ASSERT_FALSE(dll_management::InitializeQOX(m_config.WriteDefault().c_str()));
    static std::atomic<bool> ran{false};
    threads::IWorkThread* thread =
        threads::CreateWorkThreadInstance([](void*) { ran = true; }, nullptr, threads::THREAD_PRIORITY_NORMAL);
    ASSERT_NE(thread, nullptr);
    // The new thread's first allocation is its registration with the runtime manager.
    g_failFirstOnThread = static_cast<pid_t>(thread->GetThreadID());
    ASSERT_FALSE(thread->Start());
    ASSERT_FALSE(thread->WaitTermination());
    EXPECT_EQ(thread->GetState(), threads::ThreadState::Finished);
    EXPECT_FALSE(ran.load());
    ASSERT_NE(thread->GetException(), nullptr);
    EXPECT_EQ(thread->GetException()->GetWhat(), std::wstring(L"std::bad_alloc"));
    EXPECT_EQ(thread->GetException()->GetFunction(),
              std::wstring(L"unsigned int __cdecl threads::ThreadProcedure(void *)"));
    thread->Destroy();
    dll_management::FinalizeQOX();
    ExpectNoServices();
}

// Out of memory on the collector's work thread before it collects (its registration with the
// framework, its first traced call): the start fails and says why, instead of succeeding with a
// collector that never frees anything.
TEST_F(FgStartUpAllocation, ACollectorThreadOutOfMemoryBeforeCollectingFailsTheStart) {
    const std::wstring path = m_config.WriteDefault();
    g_mainThread = gettid();
    testing::internal::CaptureStderr();
    int failedStarts = 0;
    long n = 0;
    for (; n < 5000; ++n) {
        SCOPED_TRACE(n);
        g_failOtherThreadAt = n;
        const bool failed = dll_management::InitializeQOX(path.c_str());
        if (failed) {
            ++failedStarts;
            g_failOtherThreadAt = -1;
            ExpectNoServices();
            continue;
        }
        auto* collector =
            static_cast<garbage_collection::GarbageCollector*>(garbage_collection::Internal::GetExistingInstance());
        ASSERT_NE(collector, nullptr);
        EXPECT_EQ(collector->GetWorkThread()->GetState(), threads::ThreadState::Running)
            << "the start succeeded with a collector whose thread has ended";
        const bool injected = g_failOtherThreadAt.exchange(-1) == -1;
        dll_management::FinalizeQOX();
        ExpectNoServices();
        if (!injected || testing::Test::HasFailure()) {
            break;
        }
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_LT(n, 5000);
    EXPECT_GT(failedStarts, 0);
    EXPECT_NE(report.find("Runtime error: the garbage collector's work thread has ended before collecting."),
              std::string::npos)
        << report;
}

TEST_F(FgStartUpAllocation, InitializeReportsAnUnexpectedException) {
    const std::wstring path = m_config.WriteDefault();
    testing::internal::CaptureStderr();
    tlsThrowInteger = true;
    tlsAllocationsLeft = 0;  // the first allocation: the path's copy
    const bool failed = dll_management::InitializeQOX(path.c_str());
    tlsAllocationsLeft = -1;
    tlsThrowInteger = false;
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed);
    EXPECT_NE(report.find("Fatal error on thread"), std::string::npos) << report;
    EXPECT_NE(report.find("Location: bool __cdecl dll_management::InitializeQOX(const wchar_t *)\n\nRuntime error: an "
                          "unexpected exception has been caught."),
              std::string::npos)
        << report;
    ExpectNoServices();
}

}  // namespace
