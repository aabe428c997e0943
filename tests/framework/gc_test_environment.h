// The configuration of the collector and lifecycle test programs: written beside the program before
// the first case runs, as for any client, with a collector that sleeps only a few milliseconds.
#pragma once

#include <gtest/gtest.h>

#include "qox_test_support.h"

namespace gc_test {

inline ::testing::Environment* const kConfigurationFile = ::testing::AddGlobalTestEnvironment(
    new qox_test::ConfigurationBesideExecutable(qox_test::ConfigBuilder()
                                                    .Value("gc.gcSleepTimeoutMilisecs", "2")
                                                    .Value("gc.memBlockMemPoolInitSize", "16")
                                                    .Text()));

}  // namespace gc_test
