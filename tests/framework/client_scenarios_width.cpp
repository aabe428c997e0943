// Client scenarios of the address width: which files the optional libraries were loaded from.
#include <fstream>
#include <sstream>
#include <string>

#include "frwman.h"
#include "qox_client.h"
#include "rdbms.h"

namespace {

// The file of the first mapping whose path contains `part`, or "" when none is mapped.
std::string MappedFile(const std::string& part) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(part, slash) != std::string::npos) {
            return line.substr(slash);
        }
    }
    return {};
}

}  // namespace

// Args: <database path>. Opens a database (which loads both optional libraries when the
// configuration enables OpenCL) and prints "sqlite.file=" and "opencl.file=".
QOX_CLIENT_SCENARIO(WidthLoadedLibraries, "width-loaded-libraries") {
    if (args.size() != 1 || frwman::StartUsingQOX()) {
        return 10;
    }
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(args[0].c_str());
    qox_client::PrintValue("returned", database != nullptr ? "object" : "null");
    if (database != nullptr) {
        base::DeleteXPObject(database);
    }
    qox_client::PrintValue("sqlite.file", MappedFile("libsqlite3"));
    qox_client::PrintValue("opencl.file", MappedFile("libOpenCL"));
    frwman::StopUsingQOX();
    return 0;
}
