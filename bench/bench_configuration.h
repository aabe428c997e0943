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
    int gcSleepTimeoutMilisecs = 50;
    int memBlockMemPoolInitSize = 64;
    const char* memBlockMemPoolGrowingFactor = "1.5";
    int sptrObjectsHashTableQtBucketsMagnitude = 4;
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

// The collector's benchmarks (and the current generation's side of the first generation's): a 1 ms
// sleep (a dropped tree is freed level by level, and each idle sleep is on the clock), pools and an
// address table sized for millions of blocks, no error log writes.
inline Configuration CollectorConfiguration(const char* application) {
    return {.gcSleepTimeoutMilisecs = 1,
            .memBlockMemPoolInitSize = 4096,
            .memBlockMemPoolGrowingFactor = "2",
            .sptrObjectsHashTableQtBucketsMagnitude = 12,
            .errorLogPath = "/tmp/qox-bench-collector.log",  // never written: recordErrorLog is false
            .application = application};
}

inline void WriteConfiguration(const Configuration& configuration) {
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    std::ofstream out(ConfigurationPath());
    out << R"(<root><framework>
<exceptions><reportToConsole type="boolean">true</reportToConsole></exceptions>
<gc><gcSleepTimeoutMilisecs type="integer">)"
        << configuration.gcSleepTimeoutMilisecs
        << R"(</gcSleepTimeoutMilisecs><memBlockMemPoolInitSize type="integer">)"
        << configuration.memBlockMemPoolInitSize
        << R"(</memBlockMemPoolInitSize><memBlockMemPoolGrowingFactor type="float">)"
        << configuration.memBlockMemPoolGrowingFactor
        << R"(</memBlockMemPoolGrowingFactor><sptrObjectsHashTableQtBucketsMagnitude type="integer">)"
        << configuration.sptrObjectsHashTableQtBucketsMagnitude << R"(</sptrObjectsHashTableQtBucketsMagnitude></gc>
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
