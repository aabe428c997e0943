// Fuzzes the qox64 configuration loader: any file content must end in a loaded record, a framework
// exception or a standard exception, never in a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "exceptions.h"
#include "frwman_config.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qox_fuzz::MemoryFile file;
    file.Write(data, size);
    try {
        const frwman::Configurations record(file.Path());
    } catch (exceptions::IException* exception) {
        exception->Release();
    } catch (const std::exception&) {
        // The XML parser's errors and the number conversions' errors are part of the contract.
    }
    return 0;
}
