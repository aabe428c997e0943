// A client of the first-generation library built against the installed package: it must compile,
// link and run with nothing from the source tree. It starts the framework with InitializeQOX, runs a
// work thread, lets the collector free a block and stops with FinalizeQOX.
#include <QOX_x64_dbg/CTL/array.h>
#include <QOX_x64_dbg/dll_management.h>
#include <QOX_x64_dbg/exceptions.h>
#include <QOX_x64_dbg/garbage_collection.h>
#include <QOX_x64_dbg/gc_ptr.h>
#include <QOX_x64_dbg/runtime_management.h>
#include <QOX_x64_dbg/threads.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_freed{0};

void CountingFree(std::uint64_t address) {
    g_freed.fetch_add(1);
    std::free(reinterpret_cast<void*>(address));
}

std::atomic<int> g_pairsMade{0};
std::atomic<int> g_pairsDestroyed{0};

struct Pair {
    explicit Pair(bool fail) {
        if (fail) {
            throw 7;
        }
        ++g_pairsMade;
    }
    ~Pair() { ++g_pairsDestroyed; }
    garbage_collection::SmartPtr<Pair> other;
};

}  // namespace

int main() {
    char dir[] = "/tmp/qox_consumer_fg_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    const std::string config = std::string(dir) + "/config.xml";
    const std::string log = std::string(dir) + "/errors.xml";
    std::ofstream(config) << "<root><framework>"
                             "<exceptions><constants><EXCP_REPORT_TO_CONSOLE type=\"boolean\">true"
                             "</EXCP_REPORT_TO_CONSOLE></constants></exceptions>"
                             "<runtime_management><constants><RECORD_ERRLOG type=\"boolean\">false</RECORD_ERRLOG>"
                             "<ERRLOG_FILE_PATH type=\"string\">"
                          << log
                          << "</ERRLOG_FILE_PATH></constants></runtime_management>"
                             "<garbage_collection><constants>"
                             "<MEMBLOCK_OBJPOOL_INIT_SIZE type=\"integer\">16</MEMBLOCK_OBJPOOL_INIT_SIZE>"
                             "<MEMBLOCK_OBJPOOL_INCREASING_FACTOR type=\"float\">2</MEMBLOCK_OBJPOOL_INCREASING_FACTOR>"
                             "</constants></garbage_collection></framework></root>";
    const std::wstring path(config.begin(), config.end());
    if (dll_management::InitializeQOX(path.c_str())) {
        return 1;
    }

    // An exception made and taken back through the exported functions.
    exceptions::IException* raised = exceptions::exposed_RaiseException(
        L"consumer check", false, L"int __cdecl main(void)", L"consumer.cpp", __LINE__, L"", nullptr);
    const bool onChannel = exceptions::ExtractExceptionsFromChannel() == raised;
    raised->Destroy();

    ctl::Array<wchar_t> text(2);
    text(0) = L'o';
    text(1) = L'k';

    // A work thread that throws: its exception is kept.
    threads::IWorkThread* job =
        threads::CreateWorkThreadInstance([](void*) { throw 1; }, nullptr, threads::THREAD_PRIORITY_NORMAL);
    bool jobOk = job != nullptr && !job->Start() && !job->WaitTermination() && job->GetException() != nullptr;
    if (job != nullptr) {
        job->Destroy();
    }

    // A block reachable from one root, freed once the root lets go.
    garbage_collection::IGarbageCollector* collector = garbage_collection::GetGarbageCollectorInstance();
    std::uint64_t root = 0;
    const auto rootAddress = reinterpret_cast<std::uintptr_t>(&root);
    collector->RegisterSptr(rootAddress, 0);
    void* block = std::malloc(32);
    collector->RegisterAddress(reinterpret_cast<std::uintptr_t>(block), 32, &CountingFree);
    collector->UpdateReference(rootAddress, reinterpret_cast<std::uintptr_t>(block));
    collector->UnregisterSptr(rootAddress);
    garbage_collection::WaitUntilApplied();
    const int freedBeforeStop = g_freed.load();

    // The client's smart pointer: a cycle of two made with MakeManaged, and one whose constructor
    // throws, which is released without its destructor.
    {
        garbage_collection::SmartPtr<Pair> a = garbage_collection::MakeManaged<Pair>(false);
        a->other = garbage_collection::MakeManaged<Pair>(false);
        a->other->other = a;
        try {
            garbage_collection::MakeManaged<Pair>(true);
        } catch (int) {
        }
    }
    garbage_collection::WaitUntilApplied();
    const bool pairsOk = g_pairsMade.load() == 2 && g_pairsDestroyed.load() == 2;
    dll_management::FinalizeQOX();

    std::printf(
        "QOX_x64_dbg consumer: channel %s, array %lc%lc, work thread %s, collector freed %d, smart pointer %s\n",
        onChannel ? "ok" : "broken", text(0), text(1), jobOk ? "ok" : "broken", freedBeforeStop,
        pairsOk ? "ok" : "broken");
    std::remove(config.c_str());
    std::remove(log.c_str());
    rmdir(dir);
    return onChannel && jobOk && freedBeforeStop == 1 && pairsOk && exceptions::GetExceptionOnFlight() == nullptr ? 0
                                                                                                                  : 1;
}
