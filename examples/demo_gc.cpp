// The garbage collector: a small graph of managed objects with a cycle is built through gc::SmartPtr,
// dropped, and freed by the collector thread, cycle included.
#include <qox64/gc_ptr.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "demo_sections.h"

namespace {

std::atomic<int> g_alive{0};

// A managed object: its destructor runs on the collector thread once nothing reaches it.
struct Person {
    explicit Person(std::string personName) : name(std::move(personName)) {
        g_alive.fetch_add(1);
        std::printf("[gc] made %s\n", name.c_str());
    }
    ~Person() {
        std::printf("[gc] freed %s (on the collector thread)\n", name.c_str());
        g_alive.fetch_sub(1);
    }
    std::string name;
    gc::SmartPtr<Person> friendOf;
    gc::SmartPtr<Person> manager;
};

}  // namespace

void DemoGarbageCollector() {
    std::printf("[gc] building alice -> bob -> carol -> alice (a cycle), and dave -> dave\n");
    {
        gc::SmartPtr<Person> alice = gc::MakeManaged<Person>("alice");
        alice->friendOf = gc::MakeManaged<Person>("bob");
        alice->friendOf->friendOf = gc::MakeManaged<Person>("carol");
        alice->friendOf->friendOf->friendOf = alice;
        alice->manager = gc::MakeManaged<Person>("dave");
        alice->manager->manager = alice->manager;
        std::printf("[gc] %d objects alive; dropping the last root\n", g_alive.load());
    }
    // The collector wakes every gcSleepTimeoutMilisecs and frees one level of the graph per pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_alive.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("[gc] %d objects alive after collection\n", g_alive.load());
}
