// The configuration a benchmark of libqox64 brings with it: the framework reads
// "<executable>.qox.config", and each benchmark differs from the others in a few settings only.
#ifndef QOX_BENCH_CONFIGURATION_H
#define QOX_BENCH_CONFIGURATION_H

#include <filesystem>
#include <fstream>
#include <string>

namespace qox_bench {

// Each benchmark names, with designated initialisers, only what differs from these.
struct Configuration {
    bool useOpenCL = false;
    int callStackLogInitialCap = 32;
    bool logVerboseRunTimeInfo = false;
    bool recordErrorLog = false;
    bool asyncLogRecording = false;
    bool useWinEventLog = false;
    const char* errorLogPath = "";  // empty: no log file element
    const char* application = "";
};

inline std::string ConfigurationPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string() + ".qox.config";
}

inline void WriteConfiguration(const Configuration& configuration) {
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    std::ofstream out(ConfigurationPath());
    out << R"(<root><framework>
<exceptions><reportToConsole type="boolean">true</reportToConsole></exceptions>
<gc><gcSleepTimeoutMilisecs type="integer">50</gcSleepTimeoutMilisecs><memBlockMemPoolInitSize type="integer">64</memBlockMemPoolInitSize><memBlockMemPoolGrowingFactor type="float">1.5</memBlockMemPoolGrowingFactor><sptrObjectsHashTableQtBucketsMagnitude type="integer">4</sptrObjectsHashTableQtBucketsMagnitude></gc>
<opencl><maxSourceCodeLineLength type="integer">1024</maxSourceCodeLineLength><maxBuildLogSize type="integer">65536</maxBuildLogSize><useOpenCL type="boolean">)"
        << flag(configuration.useOpenCL) << R"(</useOpenCL></opencl>
<rtman><clientApplicationName type="string">)"
        << configuration.application << R"(</clientApplicationName><logVerboseRunTimeInfo type="boolean">)"
        << flag(configuration.logVerboseRunTimeInfo)
        << R"(</logVerboseRunTimeInfo><callStackLogInitialCap type="integer">)" << configuration.callStackLogInitialCap
        << R"(</callStackLogInitialCap><recordErrorLog type="boolean">)" << flag(configuration.recordErrorLog)
        << R"(</recordErrorLog><asyncLogRecording type="boolean">)" << flag(configuration.asyncLogRecording)
        << R"(</asyncLogRecording><useWinEventLog type="boolean">)" << flag(configuration.useWinEventLog)
        << "</useWinEventLog>";
    if (*configuration.errorLogPath != '\0') {
        out << R"(
<errorLogFile><path type="string">)"
            << configuration.errorLogPath
            << R"(</path><purgeAge type="string">1 days</purgeAge><purgeCount type="integer">1</purgeCount></errorLogFile>)";
    }
    out << R"(</rtman>
</framework></root>
)";
}

}  // namespace qox_bench

#endif  // QOX_BENCH_CONFIGURATION_H
