// A client built against the installed packages, as the README shows one: it must compile, link
// and run with nothing from the source tree.
#include <qox64/frwman.h>
#include <qox64/gc_ptr.h>
#include <qox64/rtman.h>

#include <cstdio>

struct Node {
    gc::SmartPtr<Node> next;
};

int main() {
    if (frwman::StartUsingQOX()) {
        return 1;
    }
    {
        gc::SmartPtr<Node> a = gc::MakeManaged<Node>();
        a->next = gc::MakeManaged<Node>();
        a->next->next = a;
    }
    const bool ready = frwman::IsqoxReady();
    frwman::StopUsingQOX();
    std::printf("qox64 consumer: started, built a cycle, stopped (ready while started: %s)\n",
                ready ? "yes" : "no");
    return ready && !frwman::IsqoxReady() ? 0 : 1;
}
