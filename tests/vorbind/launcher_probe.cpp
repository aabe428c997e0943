// Prints what the dialog launcher would do in this process: whether it counts as secure, the program
// it would start and the environment it would hand it, one "key=value" line each.
#include <cstdio>
#include <string>

#include "dialog_launcher.h"

// The leak check of AddressSanitizer cannot run in a set-user-ID process (nor read its options
// there), and this probe's leaks do not matter.
extern "C" int __lsan_is_turned_off() { return 1; }

int main() {
    std::printf("secure=%d\n", vorbind::launcher::IsSecureProcess() ? 1 : 0);
    std::printf("program=%s\n", vorbind::launcher::FindDialogProgram().c_str());
    for (const std::string& variable : vorbind::launcher::DialogEnvironment()) {
        std::printf("env=%s\n", variable.c_str());
    }
    return 0;
}
