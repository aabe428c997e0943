// One in-memory file per fuzzer process, reachable by a path: the loaders take a file name, and
// a file in memory keeps the disk out of every run.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qox_fuzz {

class MemoryFile {
public:
    MemoryFile() : m_fd(memfd_create("qox-fuzz-input", MFD_CLOEXEC)) {
        if (m_fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }

    // Replaces the content with the bytes.
    void Write(const std::uint8_t* data, std::size_t size) {
        if (ftruncate(m_fd, 0) != 0) {
            std::abort();
        }
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = pwrite(m_fd, data + written, size - written, static_cast<off_t>(written));
            if (n <= 0) {
                std::abort();
            }
            written += static_cast<std::size_t>(n);
        }
    }

    const std::string& Path() const noexcept { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

}  // namespace qox_fuzz
