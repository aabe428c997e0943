// Opens the first generation's configuration or error log as a client would, and says on its standard
// output whether that was accepted or refused (with the error's details). The set-user-ID tests run a
// set-user-ID copy of it as an unprivileged user.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dll_management_internal.h"
#include "exceptions.h"
#include "xmllogrecorder.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s config|log <path>\n", argv[0]);
        return 2;
    }
    const std::wstring path = dll_management::Internal::WidenUtf8(argv[2], std::strlen(argv[2]));
    std::string outcome;
    try {
        if (std::strcmp(argv[1], "config") == 0) {
            const dll_management::XmlConfigLoader loader(path);
        } else {
            const dll_management::XmlLogRecorder recorder(path);
        }
        outcome = "accepted";
    } catch (exceptions::IException* raised) {
        exceptions::ExtractExceptionsFromChannel();
        outcome = "refused: " + dll_management::Internal::NarrowToUtf8(raised->GetDetails());
        raised->Destroy();
    }
    std::printf("%s\n", outcome.c_str());
    std::fflush(stdout);
    // Without the exit handlers: a leak checker cannot inspect a set-user-ID process.
    _exit(0);
}
