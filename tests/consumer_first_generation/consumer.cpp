// A client of the first-generation library built against the installed package: it must compile,
// link and run with nothing from the source tree.
#include <QOX_x64_dbg/CTL/array.h>
#include <QOX_x64_dbg/exceptions.h>
#include <QOX_x64_dbg/runtime_management.h>

#include <cstdio>

int main() {
    // An exception made and taken back through the exported functions; the container header
    // compiles against the installed exception header.
    exceptions::IException* raised =
        exceptions::exposed_RaiseException(L"consumer check", false, L"int __cdecl main(void)", L"consumer.cpp",
                                           __LINE__, L"", nullptr);
    const bool onChannel = exceptions::ExtractExceptionsFromChannel() == raised;
    raised->Destroy();

    ctl::Array<wchar_t> text(2);
    text(0) = L'o';
    text(1) = L'k';

    std::printf("QOX_x64_dbg consumer: channel %s, array %lc%lc\n", onChannel ? "ok" : "broken", text(0), text(1));
    return onChannel && exceptions::GetExceptionOnFlight() == nullptr ? 0 : 1;
}
