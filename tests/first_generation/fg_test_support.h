// Shared helpers of the first-generation tests: owning exceptions, checking them field by field, and
// reading the files the library writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "exceptions_internal.h"

namespace fg_test {

struct ExceptionDeleter {
    void operator()(exceptions::IException* exception) const {
        if (exception != nullptr) {
            exception->Destroy();
        }
    }
};
using ExceptionPtr = std::unique_ptr<exceptions::IException, ExceptionDeleter>;

// Runs body and returns what it threw as an exceptions::IException*, taken off the channel (null if
// nothing was thrown). The result owns the chain.
template <class Body>
ExceptionPtr CatchRaised(Body&& body) {
    try {
        body();
    } catch (exceptions::IException* raised) {
        EXPECT_EQ(exceptions::GetExceptionOnFlight(), raised) << "a raised exception travels on the channel";
        exceptions::ExtractExceptionsFromChannel();
        return ExceptionPtr(raised);
    }
    return nullptr;
}

struct ExpectedError {
    std::wstring what;
    bool fatal;
    std::wstring function;  // empty: not checked
    std::wstring file;      // empty: not checked
    std::wstring details;
};

inline bool IsFatal(const exceptions::IException& exception) {
    const auto* own = dynamic_cast<const exceptions::Exception*>(&exception);
    return own != nullptr && own->IsFatal();
}

inline void ExpectError(const exceptions::IException* exception, const ExpectedError& expected) {
    ASSERT_NE(exception, nullptr) << "expected the error \"" << testing::PrintToString(expected.what) << "\"";
    EXPECT_EQ(exception->GetWhat(), expected.what);
    EXPECT_EQ(IsFatal(*exception), expected.fatal);
    if (!expected.function.empty()) {
        EXPECT_EQ(exception->GetFunction(), expected.function);
    }
    if (!expected.file.empty()) {
        EXPECT_EQ(exception->GetFile(), expected.file);
    }
    EXPECT_EQ(exception->GetDetails(), expected.details);
}

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTF-16LE bytes of text. Expected log bytes are spelled as UTF-16 literals and encoded here,
// independently of the recorder.
inline std::string Le(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xff));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Empty when file permissions bind this process (a file without read permission cannot be opened);
// otherwise why not (root, or a process with CAP_DAC_OVERRIDE). CI runs the tests that need binding
// permissions as an unprivileged user and fails when they skip.
inline std::string WhyPermissionsDoNotBind() {
    char path[] = "/tmp/fg_permission_probe_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return "no temporary file for the permission probe";
    }
    ::fchmod(fd, 0);
    ::close(fd);
    const int opened = ::open(path, O_RDONLY | O_CLOEXEC);
    ::unlink(path);
    if (opened < 0) {
        return "";
    }
    ::close(opened);
    return "this process reads files without read permission (root or CAP_DAC_OVERRIDE)";
}

}  // namespace fg_test
