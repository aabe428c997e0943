// The configuration of the collector and lifecycle test programs: written beside the program before
// the first case runs, as for any client, with a collector that sleeps only a few milliseconds. Written
// atomically, because CTest runs the cases as parallel processes of the same executable.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "frwman_internal.h"
#include "qox_test_support.h"

namespace gc_test {

class ConfigurationFile : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string path = frwman::Configurations::GetConfigurationFilePath();
        const std::string temporary = path + "." + std::to_string(::getpid());
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << qox_test::ConfigBuilder()
                       .Value("gc.gcSleepTimeoutMilisecs", "2")
                       .Value("gc.memBlockMemPoolInitSize", "16")
                       .Text();
        }
        std::filesystem::rename(temporary, path);
    }
};

inline ::testing::Environment* const kConfigurationFile =
    ::testing::AddGlobalTestEnvironment(new ConfigurationFile);

}  // namespace gc_test
