// The qox demo client: starts the framework on two threads, walks through each service and stops.
//
// The framework reads qox_demo.qox.config next to this executable; the build puts it there.
#include <qox64/frwman.h>

#include <cstdio>
#include <thread>

#include "demo_sections.h"

namespace {

// A second client thread: it starts the framework for itself, uses it and stops it again, while the
// main thread keeps the framework running.
void WorkerThread() {
    if (frwman::StartUsingQOX()) {
        std::fprintf(stderr, "demo: the framework could not start on the worker thread\n");
        return;
    }
    std::printf("[worker] framework started on a second thread\n");
    DemoFoundation();
    frwman::StopUsingQOX();
    std::printf("[worker] framework stopped on the second thread\n");
}

}  // namespace

int main() {
    // Line-buffered, so that the demo's own lines and the framework's reports on stderr come out in
    // the order they happen even when both go to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (frwman::StartUsingQOX()) {
        std::fprintf(stderr, "demo: the framework could not start; see the report above\n");
        return 1;
    }
    std::printf("[main] framework started\n");

    std::thread worker(WorkerThread);
    worker.join();

    DemoGarbageCollector();
    DemoSqlite();
    DemoOpenCL();
    DemoErrorDialog();

    frwman::StopUsingQOX();
    std::printf("[main] framework stopped\n");
    return 0;
}
