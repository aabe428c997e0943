// A client built against the installed packages: it must compile, link and run with nothing
// from the source tree.
#include <qox64/frwman.h>
#include <qox64/exceptions.h>

#include <cstdio>

int main() {
    // No configuration sits next to this program, so the thread is not ready; the call itself
    // proves that the exported entry points resolve.
    std::printf("qox64 consumer: thread ready = %s\n", frwman::IsqoxReady() ? "yes" : "no");
    return frwman::IsqoxReady() ? 1 : 0;
}
