// Fuzzes the first-generation configuration loader and the modules that read their constants from
// it: any file content must end in a loaded tree or a raised error, never in a crash, a leak or
// undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "dll_management_internal.h"
#include "exceptions_internal.h"
#include "memory_file.h"
#include "runtime_management_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qox_fuzz::MemoryFile file;
    static const std::wstring path(file.Path().begin(), file.Path().end());
    file.Write(data, size);
    try {
        const dll_management::XmlConfigLoader loader(path);
        exceptions::Internal::Initialize(loader);
        runtime_management::Internal::Initialize(loader);
    } catch (exceptions::IException* exception) {
        exceptions::ExtractExceptionsFromChannel();
        exception->Destroy();
    } catch (const std::exception&) {
        // The number conversions' errors are part of the contract.
    }
    // Nothing raised may stay behind on the thread's channel.
    if (exceptions::IException* left = exceptions::ExtractExceptionsFromChannel()) {
        left->Destroy();
        __builtin_trap();
    }
    return 0;
}
