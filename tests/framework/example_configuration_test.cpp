// The configuration that a new user copies first, share/example.qox.config (installed as
// share/qox64/example.qox.config), keeps loading as the loader changes, and does what its comments
// say: a relative log path lands in the executable's folder, not in the working directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qox_test_support.h"

namespace {

using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(ExampleConfiguration, StartsAClientAndItsRelativeLogLandsBesideTheExecutable) {
    const std::string example = ReadFile(QOX_EXAMPLE_CONFIGURATION);
    ASSERT_FALSE(example.empty()) << QOX_EXAMPLE_CONFIGURATION;
    qox_test::Client client;
    client.WriteConfig(example);
    qox_test::TempDir elsewhere;
    qox_test::ProcessOptions options;
    options.workingDirectory = elsewhere.Path();

    const qox_test::ProcessResult result = client.Run("example-client", {}, options);

    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(qox_test::ParseValues(result.out)["started"], "yes");
    EXPECT_THAT(result.err, HasSubstr("The example client raised on purpose."));  // reportToConsole
    const std::string log = client.Dir().Read("app.errors.log");
    EXPECT_THAT(log, HasSubstr("Message [The example client raised on purpose.] @ Function [client::Example]"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.File("app.errors.log")));
}

}  // namespace
