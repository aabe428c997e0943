// The framing of vorbind-dialog's input, and the program's answer to input it cannot use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "dialog_protocol.h"
#include "dialog_test_support.h"

namespace protocol = vorbind::protocol;
using Reader = protocol::Reader;

namespace {

TEST(DialogProtocol, ArbitraryBytesSurviveTheRoundTripInAnyChunking) {
    // Line feeds, a line that reads "end", binary bytes and an empty record.
    const std::string tricky = std::string("a\nend\n\r\n") + '\0' + "\xff" + "12 3\n";
    std::string input = protocol::Header("error");
    protocol::AppendRecord(input, "details", tricky);
    protocol::AppendRecord(input, "trace", "");
    protocol::AppendRecord(input, "title", std::string(100000, 'x'));
    input.append(protocol::kEnd);
    input.append("trailing bytes after the end are not read");

    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, input.size()}) {
        SCOPED_TRACE(chunk);
        Reader reader;
        for (std::size_t i = 0; i < input.size() && reader.GetState() == Reader::State::NeedMore; i += chunk) {
            reader.Feed(input.data() + i, std::min(chunk, input.size() - i));
        }
        ASSERT_EQ(reader.GetState(), Reader::State::Done) << reader.GetError();
        const auto& contents = reader.GetContents();
        EXPECT_EQ(contents.mode, "error");
        ASSERT_EQ(contents.records.size(), 3U);
        EXPECT_EQ(contents.records[0].second, tricky);
        EXPECT_EQ(contents.records[1].second, "");
        EXPECT_EQ(*contents.Find("title"), std::string(100000, 'x'));
    }
}

TEST(DialogProtocol, MalformedOrTruncatedInputIsRefused) {
    struct Case {
        const char* name;
        std::string input;
        Reader::State expected;
    };
    const Case cases[] = {
        {"wrong magic", "vorbind-dialog 2 error\nend\n", Reader::State::Malformed},
        {"unknown mode", "vorbind-dialog 1 popup\nend\n", Reader::State::Malformed},
        {"length too short", "vorbind-dialog 1 error\ntitle 2\nabc\nend\n", Reader::State::Malformed},
        {"length not a number", "vorbind-dialog 1 error\ntitle x\nabc\nend\n", Reader::State::Malformed},
        {"negative length", "vorbind-dialog 1 error\ntitle -1\n\nend\n", Reader::State::Malformed},
        {"name with digits", "vorbind-dialog 1 error\nt1tle 1\na\nend\n", Reader::State::Malformed},
        {"huge record", "vorbind-dialog 1 error\ntitle 99999999999\n", Reader::State::Malformed},
        {"endless line", "vorbind-dialog 1 error\n" + std::string(1000, 'a'), Reader::State::Malformed},
        {"no end yet", "vorbind-dialog 1 error\ntitle 3\nabc\n", Reader::State::NeedMore},
        {"record cut short", "vorbind-dialog 1 task\ntitle 30\nabc", Reader::State::NeedMore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader;
        EXPECT_EQ(reader.Feed(c.input.data(), c.input.size()), c.expected);
    }
}

TEST(DialogProtocol, ProgramAnswersInvalidInputWithoutOpeningAWindow) {
    char pattern[] = "/tmp/vorbind-protocol-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    for (const std::string& input : {std::string("garbage\n"), std::string("vorbind-dialog 1 error\ntitle 3\nab")}) {
        std::ofstream(dir + "/in", std::ios::binary) << input;
        int status = 0;
        const std::string out =
            vorbind_test::Shell("'" VORBIND_DIALOG_PROGRAM "' < '" + dir + "/in' 2>/dev/null", &status);
        EXPECT_EQ(out, "invalid\n");
        EXPECT_EQ(status, protocol::kExitInvalid);
    }
    // Valid input without any display: the program says so and the caller falls back.
    std::string input = protocol::Header("task");
    input.append(protocol::kEnd);
    std::ofstream(dir + "/in", std::ios::binary) << input;
    int status = 0;
    const std::string out = vorbind_test::Shell(
        "env -u DISPLAY -u WAYLAND_DISPLAY '" VORBIND_DIALOG_PROGRAM "' < '" + dir + "/in' 2>/dev/null", &status);
    EXPECT_EQ(out, "unavailable\n");
    EXPECT_EQ(status, protocol::kExitUnavailable);
    std::remove((dir + "/in").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
