// Where libVorbind64 finds the dialog program: from the real location of the library (links
// resolved), in the libexec directory beside the library directory, or next to the library as in the
// build tree. A stand-in program answers, so that no display is needed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qox_test_support.h"

namespace {

namespace fs = std::filesystem;

// The installed layout: <dir>/<libdir>/<the library's real file> (libdir is lib, or lib/i386-linux-gnu
// in the 32-bit build), and a link to it from <dir>/app/lib, the directory the client loads it from
// (an application's own folder).
class InstalledLayout : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {VORBIND_INSTALL_LIBDIR, "libexec", "app/lib", "app/libexec"})
            fs::create_directories(m_dir.File(sub));
        const fs::path library = fs::canonical(VORBIND64_LIBRARY);
        fs::copy_file(library, m_dir.File(kLibDir + library.filename().string()));
        fs::create_symlink("../../" + kLibDir + library.filename().string(), m_dir.File("app/lib/" VORBIND64_SONAME));
    }

    const std::string kLibDir = VORBIND_INSTALL_LIBDIR "/";

    // A stand-in for vorbind-dialog that reads the report and gives the answer.
    void WriteProgram(const std::string& relative, const char* answer = "inner") const {
        const std::string path = m_dir.Write(relative, std::string("#!/bin/sh\ncat >/dev/null\necho ") + answer + "\n");
        ::chmod(path.c_str(), 0755);
    }

    std::string Show() const {
        qox_test::ProcessOptions options;
        options.extraEnvironment = {"LD_LIBRARY_PATH=" + m_dir.File("app/lib"), "DISPLAY=:4711"};
        options.removeEnvironment = {"VORBIND_DIALOG", "WAYLAND_DISPLAY"};
        const qox_test::ProcessResult result = qox_test::RunProcess(VORBIND_SHOW_PROGRAM, {}, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    qox_test::TempDir m_dir;
};

TEST_F(InstalledLayout, TheProgramIsFoundInLibexecFromTheLibrarysRealLocation) {
    WriteProgram("libexec/vorbind-dialog");
    // Beside the link, nothing counts.
    WriteProgram("app/lib/vorbind-dialog", "closed");
    WriteProgram("app/libexec/vorbind-dialog", "closed");
    EXPECT_EQ(Show(), "inner\n");
}

TEST_F(InstalledLayout, WithoutLibexecTheProgramBesideTheLibraryIsUsedThenNone) {
    WriteProgram(kLibDir + "vorbind-dialog");
    EXPECT_EQ(Show(), "inner\n");
    fs::remove(m_dir.File(kLibDir + "vorbind-dialog"));
    // No program anywhere: the report goes to the standard error stream instead.
    EXPECT_EQ(Show(), "console\n");
}

}  // namespace
