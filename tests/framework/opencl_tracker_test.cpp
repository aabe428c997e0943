// The command tracker of out-of-order devices on PoCL: its records and wait lists, checked with user
// events that the test completes when it chooses; the conformance of random kernel sequences against
// an in-order queue; several threads enqueueing on one device.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "exceptions_internal.h"
#include "opencl_test_support.h"

namespace {

using ::opencl_test::DropPending;
using ::opencl_test::Pending;
using ::qox_test::ExceptionIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Kind = opencl::AccessKind;

[[maybe_unused]] ::testing::Environment* const kConfigurationFile = ::testing::AddGlobalTestEnvironment(
    new qox_test::ConfigurationBesideExecutable(opencl_test::OpenCLConfig().Text()));

using ::opencl_test::Watchdog;

// Waits (bounded) until the notifications have removed every record.
bool Drained(opencl::Device& device) {
    for (int i = 0; i < 2000; ++i) {
        {
            const std::lock_guard<std::recursive_mutex> lock(device.GetLock());
            if (device.GetTracker().GetRecordCount() == 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Every case runs under a watchdog, and its user events are completed at the end whatever happened:
// a case that fails an assertion while a gate is closed ends instead of leaving the device's release
// waiting for a command that never completes.
class Tracker : public opencl_test::OpenCLFixture {
protected:
    void SetUp() override {
        OpenCLFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        m_device = static_cast<opencl::Device*>(Device(true));
        ASSERT_TRUE(m_device->IsOutOfOrder());
        ASSERT_NE(m_device->GetQueue(), nullptr);
    }

    // A command that stays running until Complete: a user event, with one reference of the test's
    // own besides the one that the tracker takes over.
    cl_event Command() {
        cl_int status = CL_SUCCESS;
        cl_event event = clCreateUserEvent(static_cast<opencl::Context*>(m_context)->GetHandle(), &status);
        EXPECT_EQ(status, CL_SUCCESS);
        clRetainEvent(event);
        m_events.push_back(event);
        return event;
    }
    void Complete(cl_event event, cl_int status = CL_COMPLETE) { EXPECT_EQ(clSetUserEventStatus(event, status), 0); }
    void TearDown() override {
        for (cl_event event : m_events) {
            cl_int state = CL_COMPLETE;
            clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof state, &state, nullptr);
            if (state > CL_COMPLETE) {
                clSetUserEventStatus(event, CL_COMPLETE);
            }
        }
        for (cl_event event : m_events) {
            clReleaseEvent(event);
        }
        OpenCLFixture::TearDown();
    }

    Watchdog m_watchdog{std::chrono::seconds(120)};
    opencl::Device* m_device = nullptr;
    std::vector<cl_event> m_events;
};

// Fault mended: only read-after-Write, write-after-Read and ReadWrite-after-ReadWrite were ordered.
TEST_F(Tracker, EveryConflictingPairWaitsAndReadsDoNot) {
    int resourceTag = 0;
    const void* resource = &resourceTag;
    const Kind kinds[] = {Kind::Read, Kind::Write, Kind::ReadWrite};
    const char* names[] = {"Read", "Write", "ReadWrite"};
    for (const Kind earlier : kinds) {
        for (const Kind later : kinds) {
            SCOPED_TRACE(std::string(names[static_cast<int>(earlier)]) + " then " + names[static_cast<int>(later)]);
            const cl_event event = Command();
            std::vector<cl_event> waitList;
            {
                const std::lock_guard<std::recursive_mutex> lock(m_device->GetLock());
                ASSERT_FALSE(m_device->GetTracker().Remember({{resource, earlier}}, event));
                m_device->GetTracker().GetDistinct(resource, later, waitList);
            }
            const bool conflict = earlier != Kind::Read || later != Kind::Read;
            EXPECT_EQ(waitList, conflict ? std::vector<cl_event>{event} : std::vector<cl_event>{});
            Complete(event);
            ASSERT_TRUE(Drained(*m_device));
        }
    }
    EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(Tracker, OneCommandOnTwoResourcesIsOneEventAndCompletionRemovesBoth) {
    int a = 0;
    int b = 0;
    const cl_event first = Command();
    const cl_event second = Command();
    {
        const std::lock_guard<std::recursive_mutex> lock(m_device->GetLock());
        opencl::CommandTracker& tracker = m_device->GetTracker();
        ASSERT_FALSE(tracker.Remember({{&a, Kind::Write}, {&b, Kind::ReadWrite}}, first));
        ASSERT_FALSE(tracker.Remember({{&a, Kind::Read}}, second));
        EXPECT_EQ(tracker.GetRecordCount(), 3u);
        EXPECT_EQ(tracker.GetWriterCount(&a), 1u);
        EXPECT_EQ(tracker.GetReaderCount(&a), 1u);
        EXPECT_EQ(tracker.GetReaderCount(&b), 1u);
        EXPECT_EQ(tracker.GetWriterCount(&b), 1u);
        // Events already in the list stay, each once, in ascending order.
        std::vector<cl_event> waitList{second};
        tracker.GetDistinct(&a, Kind::Write, waitList);
        tracker.GetDistinct(&b, Kind::Read, waitList);
        std::vector<cl_event> expected{first, second};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(waitList, expected);
    }
    Complete(first);
    for (int i = 0; i < 2000; ++i) {
        const std::lock_guard<std::recursive_mutex> lock(m_device->GetLock());
        if (m_device->GetTracker().GetRecordCount() == 1) {
            break;
        }
    }
    {
        const std::lock_guard<std::recursive_mutex> lock(m_device->GetLock());
        EXPECT_EQ(m_device->GetTracker().GetRecordCount(), 1u);
        EXPECT_EQ(m_device->GetTracker().GetWriterCount(&a), 0u);
        EXPECT_EQ(m_device->GetTracker().GetReaderCount(&b), 0u);
        EXPECT_EQ(m_device->GetTracker().GetReaderCount(&a), 1u);
    }
    Complete(second);
    EXPECT_TRUE(Drained(*m_device));
}

TEST_F(Tracker, TransfersWaitForTheWriteOfTheirBufferUntilItCompletes) {
    opencl::IBuffer* buffer = Buffer(256);
    std::vector<int> data(64, 5);
    std::vector<int> back(64, 0);
    // A barrier on the queue holds every later command until the test opens it.
    const cl_event gate = Command();
    ASSERT_EQ(clEnqueueBarrierWithWaitList(m_device->GetQueue(), 1, &gate, nullptr), CL_SUCCESS);
    std::unique_lock<std::recursive_mutex> lock(m_device->GetLock());
    opencl::CommandTracker& tracker = m_device->GetTracker();
    m_device->EnqueueWriteBuffer(*buffer, false, 0, 256, data.data());
    ASSERT_EQ(tracker.GetRecordCount(), 2u) << "the host memory read and the buffer written";
    std::vector<cl_event> forRead;
    tracker.GetDistinct(buffer, Kind::Read, forRead);
    ASSERT_THAT(forRead, SizeIs(1));
    std::vector<cl_event> forHostWrite;
    tracker.GetDistinct(data.data(), Kind::Write, forHostWrite);
    EXPECT_EQ(forHostWrite, forRead) << "the source memory must not be overwritten before the write has read it";
    m_device->EnqueueReadBuffer(*buffer, false, 0, 256, back.data());
    EXPECT_EQ(tracker.GetRecordCount(), 4u);
    std::vector<cl_event> twoReads;
    tracker.GetDistinct(buffer, Kind::Read, twoReads);
    EXPECT_EQ(twoReads, forRead) << "a read does not wait for a read";
    lock.unlock();
    Complete(gate);
    clReleaseEvent(gate);
    // The host memory of both transfers is in use until they are done.
    m_device->Finish();
    EXPECT_EQ(back, data);
    EXPECT_TRUE(Drained(*m_device));
}

// Fault mended: a notification could run after the device was freed.
TEST_F(Tracker, ReleaseWaitsForTrackedCommandsAndTheirNotifications) {
    Watchdog watchdog(std::chrono::seconds(20));
    auto* device = static_cast<opencl::Device*>(m_context->GetDevice(0, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE));
    int resource = 0;
    const cl_event event = Command();
    {
        const std::lock_guard<std::recursive_mutex> lock(device->GetLock());
        ASSERT_FALSE(device->GetTracker().Remember({{&resource, Kind::ReadWrite}}, event));
    }
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        device->Release();
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released.load()) << "the device went while a command was running";
    Complete(event);
    releaser.join();
    EXPECT_TRUE(released.load());
}

// Conformance: random sequences of kernels and transfers whose results differ when two conflicting
// commands swap (x * 2 then x - 1, copies and sums across buffers, host writes), on an out-of-order
// device, compared with the same sequence on an in-order one.
TEST_F(Tracker, RandomSequencesGiveTheInOrderResults) {
    Watchdog watchdog(std::chrono::seconds(60));
    opencl::IProgram* program = Build(opencl_test::kKernels);
    ASSERT_NE(program, nullptr);
    constexpr std::size_t kBuffers = 4;
    constexpr std::size_t kCount = 256;
    constexpr std::size_t kBytes = kCount * sizeof(int);
    opencl::IKernel* twice = Keep(program->CreateKernel("twice"));
    opencl::IKernel* lessOne = Keep(program->CreateKernel("less_one"));
    opencl::IKernel* add = Keep(program->CreateKernel("add"));
    opencl::IKernel* copy = Keep(program->CreateKernel("copy"));
    opencl::IDevice* inOrder = Device(false);

    std::mt19937 random(20261231);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The same program of steps for both devices: (operation, a, b, value of a host write).
        struct Step {
            int operation, a, b, value;
        };
        std::vector<Step> steps(40);
        for (Step& step : steps) {
            step.operation = static_cast<int>(random() % 6);
            step.a = static_cast<int>(random() % kBuffers);
            step.b = static_cast<int>((step.a + 1 + random() % (kBuffers - 1)) % kBuffers);
            step.value = static_cast<int>(random() % 7) - 3;
        }
        std::vector<std::vector<int>> results[2];
        for (int pass = 0; pass < 2; ++pass) {
            opencl::IDevice* device = pass == 0 ? inOrder : m_device;
            std::vector<opencl::IBuffer*> buffers;
            for (std::size_t i = 0; i < kBuffers; ++i) {
                buffers.push_back(m_context->CreateBuffer(kBytes, CL_MEM_READ_WRITE, nullptr));
            }
            // Host sources stay alive and unchanged until Finish; each host write has its own.
            std::vector<std::vector<int>> sources;
            sources.reserve(steps.size() + kBuffers);
            for (std::size_t i = 0; i < kBuffers; ++i) {
                sources.emplace_back(kCount, static_cast<int>(i) + 1);
                device->EnqueueWriteBuffer(*buffers[i], false, 0, kBytes, sources.back().data());
            }
            const std::size_t range = kCount;
            for (const Step& step : steps) {
                opencl::IBuffer& a = *buffers[step.a];
                opencl::IBuffer& b = *buffers[step.b];
                switch (step.operation) {
                    case 0:
                        twice->SetKernelArg(0, a, Kind::ReadWrite);
                        device->EnqueueNDRangeKernel(*twice, 1, nullptr, &range, nullptr);
                        break;
                    case 1:
                        lessOne->SetKernelArg(0, a, Kind::ReadWrite);
                        device->EnqueueNDRangeKernel(*lessOne, 1, nullptr, &range, nullptr);
                        break;
                    case 2:
                        add->SetKernelArg(0, a, Kind::ReadWrite);
                        add->SetKernelArg(1, b, Kind::Read);
                        device->EnqueueNDRangeKernel(*add, 1, nullptr, &range, nullptr);
                        break;
                    case 3:
                        copy->SetKernelArg(0, a, Kind::Write);
                        copy->SetKernelArg(1, b, Kind::Read);
                        device->EnqueueNDRangeKernel(*copy, 1, nullptr, &range, nullptr);
                        break;
                    case 4:
                        sources.emplace_back(kCount, step.value);
                        device->EnqueueWriteBuffer(a, false, 0, kBytes, sources.back().data());
                        break;
                    default: {
                        // A blocking read in the middle sees every earlier write of its buffer.
                        std::vector<int> middle(kCount);
                        device->EnqueueReadBuffer(a, true, 0, kBytes, middle.data());
                        results[pass].push_back(middle);
                        break;
                    }
                }
            }
            for (opencl::IBuffer* buffer : buffers) {
                std::vector<int> end(kCount);
                device->EnqueueReadBuffer(*buffer, false, 0, kBytes, end.data());
                device->Finish();
                results[pass].push_back(end);
            }
            device->Finish();
            ASSERT_THAT(Pending(), IsEmpty());
            for (opencl::IBuffer* buffer : buffers) {
                buffer->Release();
            }
        }
        ASSERT_EQ(results[0], results[1]);
    }
    EXPECT_TRUE(Drained(*m_device));
}

// Fault mended: a blocking transfer on an out-of-order queue (a user event standing in for it)
// deadlocked with a thread enqueueing behind it on PoCL. A writer thread enqueues without pause
// against a thread that reads blocking, on one device.
TEST_F(Tracker, BlockingReaderAndWriterThreadsOnOneDevice) {
    Watchdog watchdog(std::chrono::seconds(60));
    opencl::IProgram* program = Build(opencl_test::kKernels);
    ASSERT_NE(program, nullptr);
    constexpr std::size_t kCount = 1024;
    constexpr std::size_t kBytes = kCount * sizeof(int);
    opencl::IBuffer* buffer = Buffer(kBytes);
    opencl::IBuffer* other = Buffer(kBytes);
    const std::vector<int> ones(kCount, 1);
    m_device->EnqueueWriteBuffer(*buffer, true, 0, kBytes, ones.data());
    ASSERT_THAT(Pending(), IsEmpty());

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        if (frwman::StartUsingQOX()) {
            ++failures;
            return;
        }
        opencl::IKernel* copy = program->CreateKernel("copy");
        copy->SetKernelArg(0, *other, Kind::Write);
        copy->SetKernelArg(1, *buffer, Kind::Read);
        const std::size_t range = kCount;
        for (int i = 0; i < 300 && !stop; ++i) {
            m_device->EnqueueWriteBuffer(*buffer, false, 0, kBytes, ones.data());
            m_device->EnqueueNDRangeKernel(*copy, 1, nullptr, &range, nullptr);
        }
        m_device->Finish();
        if (!Pending().empty()) {
            ++failures;
        }
        copy->Release();
        frwman::StopUsingQOX();
    });
    std::vector<int> back(kCount);
    for (int i = 0; i < 200; ++i) {
        m_device->EnqueueReadBuffer(*buffer, true, 0, kBytes, back.data());
        ASSERT_EQ(back, ones) << "read " << i;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_THAT(Pending(), IsEmpty());
    EXPECT_TRUE(Drained(*m_device));
}

// Several threads each run their own chain of kernels on their own buffer through one device.
TEST_F(Tracker, SeveralThreadsEnqueueOnOneDevice) {
    Watchdog watchdog(std::chrono::seconds(60));
    opencl::IProgram* program = Build(opencl_test::kKernels);
    ASSERT_NE(program, nullptr);
    constexpr int kThreads = 4;
    constexpr std::size_t kCount = 256;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (frwman::StartUsingQOX()) {
                ++wrong;
                return;
            }
            opencl::IBuffer* buffer = m_context->CreateBuffer(kCount * sizeof(int), CL_MEM_READ_WRITE, nullptr);
            opencl::IKernel* twice = program->CreateKernel("twice");
            opencl::IKernel* lessOne = program->CreateKernel("less_one");
            twice->SetKernelArg(0, *buffer, Kind::ReadWrite);
            lessOne->SetKernelArg(0, *buffer, Kind::ReadWrite);
            const std::size_t range = kCount;
            for (int round = 0; round < 20; ++round) {
                std::vector<int> values(kCount, t + round);
                m_device->EnqueueWriteBuffer(*buffer, false, 0, kCount * sizeof(int), values.data());
                m_device->EnqueueNDRangeKernel(*twice, 1, nullptr, &range, nullptr);
                m_device->EnqueueNDRangeKernel(*lessOne, 1, nullptr, &range, nullptr);
                m_device->EnqueueNDRangeKernel(*twice, 1, nullptr, &range, nullptr);
                std::vector<int> back(kCount);
                m_device->EnqueueReadBuffer(*buffer, true, 0, kCount * sizeof(int), back.data());
                if (back != std::vector<int>(kCount, ((t + round) * 2 - 1) * 2)) {
                    ++wrong;
                }
            }
            if (!Pending().empty()) {
                ++wrong;
            }
            lessOne->Release();
            twice->Release();
            buffer->Release();
            frwman::StopUsingQOX();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(Drained(*m_device));
}

}  // namespace
