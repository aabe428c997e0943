// The shared library opened at run time with dlopen, as a plug-in host opens it, rather than linked:
// its thread-locals (each thread's registration and call-stack trace among them) must then work on
// every thread that uses it. This program does not link the library; it reaches the exported entry
// points by their names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <qox64/frwman.h>
#include <qox64/rdbms.h>
#include <qox64/rtman.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qox_test_support.h"

namespace {

constexpr char kSourceFile[] = "loaded_library_test.cpp";

// The exported functions, by their (Itanium C++ ABI) symbol names.
struct Library {
    void* handle = nullptr;
    bool (*startUsing)() = nullptr;
    void (*stopUsing)() = nullptr;
    rtman::IRuntimeManager* (*runtimeManager)() = nullptr;
    rdbms::IDatabase* (*createDatabase)(const char*) = nullptr;
};

template <typename Function>
void Resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    ASSERT_NE(function, nullptr) << name << ": " << ::dlerror();
}

class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        static const qox_test::TempDir dir;
        // A trace that reserves one frame: every thread below grows its trace.
        qox_test::WriteConfigBesideExecutable(qox_test::ConfigBuilder()
                                                  .Value("rtman.callStackLogInitialCap", "1")
                                                  .Value("rtman.errorLogFile.path", dir.File("errors.log"))
                                                  .Text());
        m_library.handle = ::dlopen(QOX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library.handle, nullptr) << ::dlerror();
        ASSERT_NO_FATAL_FAILURE(Resolve(m_library.handle, "_ZN6frwman13StartUsingQOXEv", m_library.startUsing));
        ASSERT_NO_FATAL_FAILURE(Resolve(m_library.handle, "_ZN6frwman12StopUsingQOXEv", m_library.stopUsing));
        ASSERT_NO_FATAL_FAILURE(
            Resolve(m_library.handle, "_ZN5rtman25GetRuntimeManagerInstanceEv", m_library.runtimeManager));
        ASSERT_NO_FATAL_FAILURE(
            Resolve(m_library.handle, "_ZN5rdbms22CreateDatabaseInstanceEPKc", m_library.createDatabase));
    }
    // Kept open to the end of the process, as a host keeps its plug-ins.
    Library m_library;
};

// What one thread sees of its own trace while it uses the framework; empty when all is as expected.
std::string UseOnOneThread(const Library& library, std::uint32_t firstLine) {
    if (library.startUsing()) {
        return "the framework did not start";
    }
    rtman::IRuntimeManager* manager = library.runtimeManager();
    std::string seen;
    for (std::uint32_t line = firstLine; line < firstLine + 3; ++line) {
        manager->PushStackFrame(kSourceFile, line, "test::Frame");
    }
    // A call that traces itself, inside the library, on top of a trace that has grown.
    rdbms::IDatabase* database = library.createDatabase(":memory:");
    if (database == nullptr) {
        seen += "no database; ";
    } else {
        database->Release();
    }
    if (manager->GetStackDepth() != 3) {
        seen += "depth " + std::to_string(manager->GetStackDepth()) + " after the traced call; ";
    }
    manager->PopStackFrames(1);
    if (manager->GetStackDepth() != 1) {
        seen += "depth " + std::to_string(manager->GetStackDepth()) + " after popping to 1; ";
    }
    library.stopUsing();
    return seen;
}

TEST_F(LoadedLibrary, EveryThreadStartsTracesAndStopsOnItsOwnTrace) {
    ASSERT_FALSE(m_library.startUsing());  // kept started, so that the threads below share one manager
    std::vector<std::string> seen(2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            for (std::uint32_t round = 0; round < 50 && seen[i].empty(); ++round) {
                seen[i] = UseOnOneThread(m_library, 100 * static_cast<std::uint32_t>(i) + round);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], "") << "thread " << i;
    }
    // The main thread's trace was untouched by the others'.
    EXPECT_EQ(m_library.runtimeManager()->GetStackDepth(), 0);
    m_library.stopUsing();
    // Started afresh after the last stop, and on a thread that is new to the library.
    std::string fresh;
    std::thread([&] { fresh = UseOnOneThread(m_library, 1); }).join();
    EXPECT_EQ(fresh, "");
}

}  // namespace
