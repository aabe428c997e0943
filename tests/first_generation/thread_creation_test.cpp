// A thread that cannot be created (no memory, or the process's thread limit): this program puts its
// own pthread_create in front of the C library's, so that a test can make the next creations fail
// as the system would. Every other creation goes on to the real one (or to a sanitizer's).
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include "dll_management.h"
#include "fg_framework_support.h"
#include "fg_test_support.h"
#include "garbage_collection_internal.h"
#include "runtime_management.h"
#include "runtime_management_internal.h"
#include "threads.h"

namespace {

// Creations left to fail, with EAGAIN as the thread limit gives.
std::atomic<int> g_failCreations{0};

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction RealCreate() {
    static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    int left = g_failCreations.load();
    while (left > 0 && !g_failCreations.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
        return EAGAIN;
    }
    return RealCreate()(thread, attributes, start, argument);
}

namespace {

constexpr const wchar_t kCreationFailure[] = L"Runtime error: fail on thread creation.";
constexpr const wchar_t kCreationDetails[] = L"pthread_create: Resource temporarily unavailable";

class FgThreadCreation : public testing::Test {
protected:
    void TearDown() override {
        g_failCreations = 0;
        if (dll_management::IsRuntimeManagerReady()) {
            dll_management::FinalizeQOX();
        }
    }

    fg_test::ConfigDirectory m_config;
};

TEST_F(FgThreadCreation, AWorkThreadThatCannotBeCreatedIsNullWithTheCallsError) {
    const fg_test::Watchdog watchdog(std::chrono::seconds(60), "a failing thread creation");
    ASSERT_FALSE(dll_management::InitializeQOX(m_config.WriteDefault().c_str()));
    runtime_management::IRuntimeManager* manager = runtime_management::GetRuntimeManagerInstance();
    static std::atomic<bool> ran{false};
    g_failCreations = 1;
    threads::IWorkThread* thread =
        threads::CreateWorkThreadInstance([](void*) { ran = true; }, nullptr, threads::THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(thread, nullptr);
    EXPECT_FALSE(ran.load());
    fg_test::ExpectError(
        manager->GetThreadError(),
        {kCreationFailure, true, L"__cdecl threads::WorkThread::WorkThread(void (__cdecl *)(void *),void *,int)",
         L"threads.cpp", kCreationDetails});
    manager->DiscardThreadError();

    // The next creation works again.
    thread = threads::CreateWorkThreadInstance([](void*) { ran = true; }, nullptr, threads::THREAD_PRIORITY_NORMAL);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(thread->Start());
    EXPECT_FALSE(thread->WaitTermination());
    EXPECT_TRUE(ran.load());
    thread->Destroy();
}

TEST_F(FgThreadCreation, AStartWhoseCollectorThreadCannotBeCreatedFails) {
    const fg_test::Watchdog watchdog(std::chrono::seconds(60), "a start without a collector thread");
    const std::wstring path = m_config.WriteDefault();
    g_failCreations = 1;
    testing::internal::CaptureStderr();
    const bool failed = dll_management::InitializeQOX(path.c_str());
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed);
    EXPECT_NE(report.find("Runtime error: fail on thread creation."), std::string::npos) << report;
    EXPECT_NE(report.find("pthread_create: Resource temporarily unavailable"), std::string::npos) << report;
    EXPECT_FALSE(dll_management::IsRuntimeManagerReady());
    EXPECT_EQ(garbage_collection::Internal::GetExistingInstance(), nullptr);
    EXPECT_EQ(runtime_management::Internal::GetExistingInstance(), nullptr);

    // A later start has its collector.
    ASSERT_FALSE(dll_management::InitializeQOX(path.c_str()));
    std::atomic<std::size_t> freed{0};
    { fg_test::GcPtr<fg_test::Node> node = fg_test::GcPtr<fg_test::Node>::Make(&freed); }
    garbage_collection::WaitUntilApplied();
    EXPECT_EQ(freed.load(), 1u);
}

}  // namespace
